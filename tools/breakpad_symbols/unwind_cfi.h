// Breakpad's STACK CFI records for one function of an x64 image, made from its unwind information
// (UNWIND_INFO in .xdata): what the prolog pushed, saved and allocated, and where it set a frame
// register, as rules for the caller's stack pointer (.cfa), the return address (.ra) and the saved
// registers at each prolog step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pe_file.h"

namespace breakpad_symbols {

// The rules from one address on: "STACK CFI INIT" for the function's start, "STACK CFI" after.
struct CfiRow {
  uint32_t rva = 0;
  std::string rules;  // e.g. ".cfa: $rsp 16 + .ra: .cfa 8 - ^ $rbx: .cfa 16 - ^"
};


// The rows for `function`, first one at its begin. False (and no rows) when its unwind
// information cannot be read or holds an operation these records cannot express (a machine
// frame, a version past 2): the processor then falls back to its own search of the stack.
bool UnwindRows(const PeFile& image, const RuntimeFunction& function, std::vector<CfiRow>* rows);

// The name Breakpad gives x64 register `number` of an unwind code ("$rbx"); empty past 15.
std::string RegisterName(unsigned number);

}  // namespace breakpad_symbols
