#include "fuzz_inputs.h"

#include <algorithm>

#include "byte_reader.h"
#include "dwarf_info.h"
#include "dwarf_lines.h"
#include "pe_file.h"
#include "symbol_file.h"

namespace breakpad_symbols {

bool ConvertImage(std::string_view bytes, std::string* result) {
  PeFile image;
  if (!image.Parse(std::string(bytes), result)) return false;
  std::string error;
  if (!WriteSymbolFile(image, nullptr, "fuzzed.exe", result, &error)) {
    *result = error;
    return false;
  }
  return true;
}

bool ReadDwarf(std::string_view bytes, std::string* result) {
  std::string_view line;
  DwarfSections sections;
  ByteReader reader(bytes);
  for (std::string_view* section : {&line, &sections.info, &sections.abbrev, &sections.str, &sections.line_str,
                                    &sections.str_offsets, &sections.addr, &sections.ranges, &sections.rnglists}) {
    const uint32_t length = reader.U32();
    if (!reader.ok()) break;
    *section = reader.Bytes(std::min<size_t>(length, reader.remaining()));
  }
  LineTable lines;
  if (!ReadLineTable(line, LineStrings{sections.str, sections.line_str}, &lines, result)) return false;
  DebugInfo info;
  if (!ReadDebugInfo(sections, lines, &info, result)) return false;
  *result = std::to_string(lines.rows.size()) + " rows, " + std::to_string(info.functions.size()) + " functions, " +
            std::to_string(info.inlines.size()) + " inlined calls";
  return true;
}

}  // namespace breakpad_symbols
