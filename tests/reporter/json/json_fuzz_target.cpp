// A libFuzzer target for the reporter's JSON reader and writer, built for the Linux host (the two
// are plain C++): it ends the run on the first input for which json_round_trip.h's promise fails.
// The README's "Fuzzing the manifest's JSON" says how it is built and run; the inputs it finds go
// into found/, which the suite replays.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = JsonRoundTripFault(std::string(reinterpret_cast<const char*>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
