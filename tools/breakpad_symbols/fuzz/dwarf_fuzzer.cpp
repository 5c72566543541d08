// libFuzzer target: any bytes as DWARF sections for the symbol tool's line and debug information
// readers (see fuzz_inputs.h for the layout, fuzz.sh for running it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string result;
  breakpad_symbols::ReadDwarf(std::string_view(reinterpret_cast<const char*>(data), size), &result);
  return 0;
}
