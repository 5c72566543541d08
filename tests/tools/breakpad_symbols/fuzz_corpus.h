// The inputs the symbol tool's fuzz targets found (corpus/<target>/, see
// tools/breakpad_symbols/fuzz/fuzz.sh), built into the test program by CMake.
#pragma once

#include <string>
#include <vector>

struct FuzzInput {
  std::string target;  // "pe" or "dwarf": the fuzz target that found it
  std::string name;    // its file name
  std::string bytes;
};

const std::vector<FuzzInput>& FuzzCorpus();
