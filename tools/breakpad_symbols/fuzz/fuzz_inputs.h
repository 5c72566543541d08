// What the fuzz targets feed the symbol tool's readers, kept beside the tool so that the test
// suite replays the inputs they found through the very same calls.
#pragma once

#include <string>
#include <string_view>

namespace breakpad_symbols {

// `bytes` as a program with its symbols inside: parsed, then its symbol file written. True with
// the file in `result`, or false with the reason the tool would print.
bool ConvertImage(std::string_view bytes, std::string* result);

// `bytes` as DWARF sections, each a 32-bit little-endian length and that many bytes, in the order
// .debug_line, .debug_info, .debug_abbrev, .debug_str, .debug_line_str, .debug_str_offsets,
// .debug_addr, .debug_ranges, .debug_rnglists (missing ones empty, a length past the end cut):
// the line table and the debug information read. True with a summary in `result`, or false with
// the damage found.
bool ReadDwarf(std::string_view bytes, std::string* result);

}  // namespace breakpad_symbols
