// A multipart/form-data form part (RFC 7578) as crash servers take a minidump upload, and its header
// values made safe: what the streamed body (upload_body.h) writes into each part's header.
#pragma once

#include <string>

// A text field of the form; its files go as form_parts.h's FilePart, read while the body is made.
struct FormPart {
  std::string name;  // UTF-8
  std::string data;  // the value
};

// `text` made safe inside a quoted header parameter: every byte below 0x20, DEL, '"' and '\'
// percent-encoded (as browsers do '"', CR and LF); other bytes, UTF-8 among them, as they are.
std::string QuotedParameter(const std::string& text);

// A part's name with its bytes beyond ASCII percent-encoded (Socorro's collector takes ASCII names
// only); QuotedParameter still applies to it in the header.
std::string AsciiPartName(const std::string& name);
