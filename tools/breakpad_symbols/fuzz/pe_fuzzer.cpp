// libFuzzer target: any bytes as a program image for the symbol tool (see fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string result;
  breakpad_symbols::ConvertImage(std::string_view(reinterpret_cast<const char*>(data), size), &result);
  return 0;
}
