#include "delivery/multipart.h"

namespace {

bool OccursIn(const std::vector<FormPart>& parts, const std::string& boundary) {
  for (const FormPart& part : parts) {
    if (part.data.find(boundary) != std::string::npos) return true;
  }
  return false;
}

// The one percent-encoding of part headers: `byte` as "%XX".
void AppendPercent(unsigned char byte, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '%';
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0x0F];
}

}  // namespace

std::string QuotedParameter(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A control character could end the header line; '"' would end the parameter, and '\\' before
    // the closing quote would escape it for a reader of RFC 2616's quoted strings.
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      AppendPercent(byte, &out);
    } else {
      out += c;
    }
  }
  return out;
}

std::string AsciiPartName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      AppendPercent(byte, &out);
    }
  }
  return out;
}

MultipartBody BuildMultipartBody(const std::vector<FormPart>& parts, const std::string& random_hex) {
  MultipartBody body;
  body.boundary = "------------------------" + random_hex;
  for (int extra = 0; OccursIn(parts, body.boundary); ++extra) body.boundary += static_cast<char>('a' + extra % 26);
  body.content_type = "multipart/form-data; boundary=" + body.boundary;
  size_t size = 0;
  for (const FormPart& part : parts) size += part.data.size() + part.name.size() + part.filename.size() + 200;
  body.bytes.reserve(size + body.boundary.size() * (parts.size() + 1));
  for (const FormPart& part : parts) {
    body.bytes += "--" + body.boundary + "\r\n";
    body.bytes += "Content-Disposition: form-data; name=\"" + QuotedParameter(part.name) + "\"";
    if (part.file) {
      body.bytes += "; filename=\"" + QuotedParameter(part.filename) + "\"\r\n";
      body.bytes += "Content-Type: " + (part.content_type.empty() ? std::string("application/octet-stream")
                                                                  : part.content_type);
    }
    body.bytes += "\r\n\r\n";
    body.bytes += part.data;
    body.bytes += "\r\n";
  }
  body.bytes += "--" + body.boundary + "--\r\n";
  return body;
}
