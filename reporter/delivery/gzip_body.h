// The gzip form (RFC 1952) of an upload body, made with zlib in pieces: no length is ever handed to
// zlib whole, so a body of any size compresses right.
#pragma once

#include <cstddef>
#include <string>

// Compresses what is added into `*out` (appended) as one gzip member.
class GzipWriter {
 public:
  explicit GzipWriter(std::string* out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  bool Add(const char* data, size_t size);
  // Ends the member; nothing may be added after it. False when zlib failed at any step.
  bool Finish();

 private:
  bool Run(const char* data, size_t size, int flush);
  struct State;
  State* state_;
  std::string* out_;
  bool ok_ = false;
};
