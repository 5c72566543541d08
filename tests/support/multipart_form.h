// A multipart/form-data body (RFC 7578, RFC 2046) read back part by part, written for the tests
// apart from the reporter's own writers: what a crash server's form parser sees of a body.
#pragma once

#include <string>
#include <vector>

namespace testfiles {

struct ReadPart {
  std::string name;          // the Content-Disposition's name, as quoted
  bool has_filename = false;
  std::string filename;      // as quoted, when has_filename
  std::string content_type;  // empty when the part has none
  std::string data;          // the bytes between the part's headers and the next delimiter
};

// Reads `body` as a form delimited by `boundary`: a first delimiter at the very start, each part's
// header lines up to a blank line, its bytes up to the next CR LF delimiter, and the closing
// delimiter with one CR LF and nothing after it. Empty when it is one; otherwise what is wrong, and
// at which byte, with `parts` holding the parts read before.
std::string ReadMultipartForm(const std::string& body, const std::string& boundary, std::vector<ReadPart>* parts);

}  // namespace testfiles
