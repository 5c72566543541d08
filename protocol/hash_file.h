// MD5 digests of files through CNG, as the launcher checks them and the configuration tool
// records them. Failures are logged through LogMessage.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bootstrap_record.h"

// Opens `path` for reading while others may only read it (not write, delete or rename it).
// A file that does not open gives "Failed to open %ls (%u).\n", INVALID_HANDLE_VALUE and the
// open's error as the thread's last error.
HANDLE OpenForHashing(const wchar_t* path);

// Bytes per read of the hashing. Two such blocks are the hashing's whole buffer memory.
constexpr DWORD kHashReadBytes = 1024 * 1024;

// Hashes `file` (opened from `path`, which names it in the log) from its current position to its
// end through CNG "MD5" and writes the digest to `digest_out`. The reads, of kHashReadBytes each, run
// on a thread of their own, one block ahead of the hashing. Returns 0, or 0xFFFFFFFE after logging
// the failed call, or 8 when the hash object's or the blocks' memory is not obtained. A read that
// fails gives "Failed to read %ls (%u).\n", 0xFFFFFFFE and the read's error as the last error: a
// file that cannot be read whole is unverifiable, never the digest of its first part.
uint32_t HashOpenFile(HANDLE file, const wchar_t* path, uint8_t (&digest_out)[kDigestSize]);

// Opens `path` for reading (others may only read), hashes it as HashOpenFile does and closes it.
// A file that does not open gives "Failed to open %ls (%u).\n" and 0xFFFFFFFE.
uint32_t HashFile(const wchar_t* path, uint8_t (&digest_out)[kDigestSize]);
