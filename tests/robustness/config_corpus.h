// A reproducible corpus of hostile "bootstrap.data.bin" files and the loader outcome each one
// must have, worked out from the bytes alone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bootstrap_data.h"

namespace robustness {

struct ConfigFile {
  std::string name;   // what was done to the valid record
  std::string bytes;  // the whole file
};

// Every single-byte change of `valid` at each offset (a few values each), files of random sizes
// up to 4 KiB, random bytes, texts without their NUL, digest counts from 0 to 2^64-1, and every
// engine_build and a spread of first_party_platform values. The same seed gives the same files.
std::vector<ConfigFile> MakeConfigCorpus(const BootstrapData& valid, uint32_t seed);

// The loader's documented outcome for a file holding `bytes`.
struct LoaderOutcome {
  bool accepted = false;
  DWORD error = 0;   // the Windows error recorded on a refusal: 24 or 1610
  std::string line;  // the only log line of the load, "" when it logs none
};
LoaderOutcome ExpectedOutcome(const std::string& bytes);

std::string RecordBytes(const BootstrapData& record);

}  // namespace robustness
