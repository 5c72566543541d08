#include "delivery/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

// zlib's lengths are 32-bit: input goes in pieces no larger than this, output grows by as much.
constexpr size_t kPiece = 256 * 1024;

}  // namespace

struct GzipWriter::State {
  z_stream stream;
};

GzipWriter::GzipWriter(std::string* out) : state_(new State), out_(out) {
  std::memset(&state_->stream, 0, sizeof state_->stream);
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's own.
  ok_ = deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  deflateEnd(&state_->stream);
  delete state_;
}

bool GzipWriter::Run(const char* data, size_t size, int flush) {
  z_stream& stream = state_->stream;
  do {
    const size_t piece = std::min(size, kPiece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(piece);
    const int mode = piece == size ? flush : Z_NO_FLUSH;
    for (;;) {
      const size_t before = out_->size();
      out_->resize(before + kPiece);
      stream.next_out = reinterpret_cast<Bytef*>(&(*out_)[before]);
      stream.avail_out = static_cast<uInt>(kPiece);
      const int status = deflate(&stream, mode);
      out_->resize(before + kPiece - stream.avail_out);
      if (status == Z_STREAM_END) return true;
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      if (stream.avail_out != 0 && stream.avail_in == 0) break;
    }
    data += piece;
    size -= piece;
  } while (size > 0);
  return flush != Z_FINISH;
}

bool GzipWriter::Add(const char* data, size_t size) {
  if (!ok_ || size == 0) return ok_;
  ok_ = Run(data, size, Z_NO_FLUSH);
  return ok_;
}

bool GzipWriter::Finish() {
  if (!ok_) return false;
  ok_ = Run("", 0, Z_FINISH);
  return ok_;
}
