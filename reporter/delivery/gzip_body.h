// The gzip form (RFC 1952) of an upload body, made with zlib.
#pragma once

#include <string>

// Compresses `bytes` into `*out` as one gzip member. False (with `*out` cleared) when zlib fails.
bool GzipCompress(const std::string& bytes, std::string* out);
