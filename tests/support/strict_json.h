// A strict check of JSON text (RFC 8259), independent of the reporter's tolerant reader: the
// grammar, numbers in their exact form, escapes, surrogate pairs and well-formed UTF-8.
#pragma once

#include <string>

namespace testfiles {

// Empty when `text` is exactly one JSON value with white space around it; otherwise what is wrong
// and at which byte.
std::string StrictJsonError(const std::string& text);

}  // namespace testfiles
