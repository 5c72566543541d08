#include "multipart_form.h"

#include <cctype>

namespace testfiles {

namespace {

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of the quoted parameter `key` ("name", "filename") in a Content-Disposition value.
// Browsers and the reporter send no backslash escapes inside the quotes, so none are undone here.
bool QuotedParameterOf(const std::string& value, const std::string& key, std::string* out) {
  const std::string lowered = Lowered(value);
  for (size_t at = 0; (at = lowered.find(';', at)) != std::string::npos; ++at) {
    size_t start = at + 1;
    while (start < value.size() && value[start] == ' ') ++start;
    if (lowered.compare(start, key.size() + 2, key + "=\"") != 0) continue;
    const size_t open = start + key.size() + 2;
    const size_t close = value.find('"', open);
    if (close == std::string::npos) return false;
    *out = value.substr(open, close - open);
    return true;
  }
  return false;
}

std::string At(const char* what, size_t offset) { return std::string(what) + " at byte " + std::to_string(offset); }

}  // namespace

std::string ReadMultipartForm(const std::string& body, const std::string& boundary, std::vector<ReadPart>* parts) {
  parts->clear();
  if (boundary.empty() || boundary.size() > 70) return "a boundary of 1 to 70 characters is needed";
  const std::string first = "--" + boundary;
  const std::string delimiter = "\r\n--" + boundary;
  if (body.compare(0, first.size(), first) != 0) return At("no delimiter", 0);
  size_t at = first.size();
  for (;;) {
    if (body.compare(at, 2, "--") == 0) {
      if (body.compare(at + 2, std::string::npos, "\r\n") != 0) return At("the closing delimiter is not the end", at);
      return parts->empty() ? "a form without parts" : "";
    }
    if (body.compare(at, 2, "\r\n") != 0) return At("a delimiter without its line end", at);
    at += 2;
    ReadPart part;
    bool disposition = false;
    for (;;) {
      const size_t end = body.find("\r\n", at);
      if (end == std::string::npos) return At("a header line without its end", at);
      if (end == at) {
        at += 2;
        break;
      }
      const std::string line = body.substr(at, end - at);
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return At("a header line without a name", at);
      const std::string header = Lowered(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (header == "content-disposition") {
        if (Lowered(value).compare(0, 9, "form-data") != 0) return At("a part that is not form-data", at);
        if (!QuotedParameterOf(value, "name", &part.name)) return At("a part without its quoted name", at);
        part.has_filename = QuotedParameterOf(value, "filename", &part.filename);
        disposition = true;
      } else if (header == "content-type") {
        part.content_type = value;
      }
      at = end + 2;
    }
    if (!disposition) return At("a part without Content-Disposition", at);
    const size_t end = body.find(delimiter, at);
    if (end == std::string::npos) return At("a part without the delimiter after it", at);
    part.data = body.substr(at, end - at);
    parts->push_back(std::move(part));
    at = end + delimiter.size();
  }
}

}  // namespace testfiles
