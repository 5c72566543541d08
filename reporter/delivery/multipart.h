// A multipart/form-data body (RFC 7578) as crash servers take a minidump upload: text fields and
// file parts, CR LF line ends, a boundary that occurs in no part.
#pragma once

#include <string>
#include <vector>

struct FormPart {
  std::string name;          // UTF-8
  std::string data;          // the value, or the file's bytes
  bool file = false;         // a file part: it carries a file name and a content type
  std::string filename;      // UTF-8, file parts only
  std::string content_type;  // file parts only; "application/octet-stream" when empty
};

struct MultipartBody {
  std::string boundary;
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string bytes;
};

// `text` made safe inside a quoted header parameter: every byte below 0x20, DEL, '"' and '\'
// percent-encoded (as browsers do '"', CR and LF); other bytes, UTF-8 among them, as they are.
std::string QuotedParameter(const std::string& text);

// A part's name with its bytes beyond ASCII percent-encoded (Socorro's collector takes ASCII names
// only); QuotedParameter still applies to it in the header.
std::string AsciiPartName(const std::string& name);

// Builds the body of `parts` in order. `random_hex` (32 hexadecimal digits, say) makes the
// boundary; a boundary found inside a part is lengthened until it is in none.
MultipartBody BuildMultipartBody(const std::vector<FormPart>& parts, const std::string& random_hex);
