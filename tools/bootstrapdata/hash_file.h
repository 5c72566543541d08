// The launcher's file digest, as the tool calls it. Until launcher/digests.h lands, the stand-in
// in hash_file_fallback.cpp provides it; then this declaration becomes #include "digests.h".
#pragma once

#include <cstdint>

// Writes the MD5 digest of the file `path` (16 bytes) to `digestOut`. Returns 0, or the launcher
// failure code after logging the failed call: 0xFFFFFFFE, or 8 when memory was not obtained.
uint32_t HashFile(const wchar_t* path, uint8_t* digestOut);
