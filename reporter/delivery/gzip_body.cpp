#include "delivery/gzip_body.h"

#include <zlib.h>

#include <cstring>

bool GzipCompress(const std::string& bytes, std::string* out) {
  out->clear();
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  stream.avail_out = static_cast<uInt>(out->size());
  const int status = deflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    out->clear();
    return false;
  }
  out->resize(produced);
  return true;
}
