// What a symbol file takes from DWARF's .debug_info (versions 2 to 5): the functions that have
// debug information, with their code ranges and names, and the calls the compiler inlined into
// them, each with its call site's file and line and the name of the function it inlined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dwarf_lines.h"

namespace breakpad_symbols {

using AddressRange = std::pair<uint64_t, uint64_t>;  // [begin, end)

struct DwarfSections {
  std::string_view info;         // .debug_info
  std::string_view abbrev;       // .debug_abbrev
  std::string_view str;          // .debug_str
  std::string_view line_str;     // .debug_line_str
  std::string_view str_offsets;  // .debug_str_offsets (DWARF 5)
  std::string_view addr;         // .debug_addr (DWARF 5)
  std::string_view ranges;       // .debug_ranges (DWARF 2 to 4)
  std::string_view rnglists;     // .debug_rnglists (DWARF 5)
};

struct DwarfFunction {
  std::vector<AddressRange> ranges;  // the first holds its entry
  std::string name;                  // its linkage name where it has one (mangled), else its qualified name
};

// One inlined call: `depth` 0 is a call inlined into the function itself, 1 a call inlined into
// such a call, and so on; its code, and where the call was written.
struct InlinedCall {
  uint32_t depth = 0;
  uint32_t call_file = 0;  // into LineTable::files
  uint32_t call_line = 0;
  uint32_t origin = 0;     // into DebugInfo::origins
  std::vector<AddressRange> ranges;
};

struct DebugInfo {
  std::vector<DwarfFunction> functions;
  std::vector<InlinedCall> inlines;  // each after the calls it is inlined into
  std::vector<std::string> origins;  // the inlined functions' names as above, each once
};

// Reads every compile unit of `sections.info`; `lines` gives the units' file numbers. False when a
// unit is damaged, with what is wrong in `damage`: what the units before it hold stays.
bool ReadDebugInfo(const DwarfSections& sections, const LineTable& lines, DebugInfo* info, std::string* damage);

}  // namespace breakpad_symbols
