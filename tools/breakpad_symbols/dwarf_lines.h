// The line table of DWARF's .debug_line (versions 2 to 5: GCC's -gdwarf-4 for our own code, DWARF 5
// for the toolchain's runtime): for each run of machine code, its source file and line. Units of
// another version are passed over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace breakpad_symbols {

// One row of the table: the code from `address` up to the next row's address (or `end`, for the
// last row of a sequence) comes from `line` of `file` (an index into LineTable::files).
struct LineRow {
  uint64_t address = 0;
  uint64_t end = 0;
  uint32_t line = 0;
  uint32_t file = 0;
};

struct LineTable {
  std::vector<std::string> files;  // full names as the compiler wrote them: the directory, then the file
  std::vector<LineRow> rows;       // each with end > address; sequences one after another
  // Each unit's own file numbers (as its DWARF counts them) into `files`, by the unit's offset in
  // the section: what a compile unit's DW_AT_stmt_list and its call sites' DW_AT_call_file name.
  std::map<uint64_t, std::vector<uint32_t>> unit_files;
};

// The string sections a DWARF 5 header may take its names from.
struct LineStrings {
  std::string_view str;       // .debug_str
  std::string_view line_str;  // .debug_line_str
};

// Adds the rows of every unit in `section` to `table`. False when a unit is damaged, with what is
// wrong in `damage`: the rows of the units before it stay.
bool ReadLineTable(std::string_view section, const LineStrings& strings, LineTable* table, std::string* damage);
inline bool ReadLineTable(std::string_view section, LineTable* table) {
  std::string damage;
  return ReadLineTable(section, LineStrings(), table, &damage);
}

}  // namespace breakpad_symbols
