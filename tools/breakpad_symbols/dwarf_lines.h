// The line table of DWARF's .debug_line (versions 2 to 4, what GCC writes with -gdwarf-4): for
// each run of machine code, its source file and line. Units of another version are passed over.
#pragma once

#include <cstdint>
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
};

// Adds the rows of every unit in `section` to `table`. False when a unit is damaged: the rows of
// the units before it stay.
bool ReadLineTable(std::string_view section, LineTable* table);

}  // namespace breakpad_symbols
