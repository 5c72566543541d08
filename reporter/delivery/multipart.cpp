#include "delivery/multipart.h"

namespace {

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
