#include "symbol_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define BREAKPAD_SYMBOLS_DEMANGLE 1
#endif

#include "dwarf_info.h"
#include "dwarf_lines.h"
#include "unwind_cfi.h"

namespace breakpad_symbols {

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint32_t kCodeSection = 0x00000020;     // IMAGE_SCN_CNT_CODE
constexpr uint32_t kExecutableSection = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

bool Fail(std::string* error, const char* text) {
  *error = text;
  return false;
}

struct Function {
  uint32_t rva = 0;
  uint32_t size = 0;
  std::string name;
};

// Numbers appended to the text in place: a symbol file has hundreds of thousands of them, and a
// formatted print or a temporary string for each one doubles the tool's time.
void AppendNumber(std::string* text, uint64_t value, unsigned radix) {
  static const char kDigits[] = "0123456789abcdef";
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = kDigits[value % radix];
    value /= radix;
  } while (value != 0);
  while (count > 0) text->push_back(digits[--count]);
}

// Appends each field, separated by a space, then a line feed: a number as hexadecimal (addresses
// and sizes) or decimal (lines, file and origin numbers) as its record has it.
struct Hexadecimal {
  uint64_t value;
};
void AppendField(std::string* text, Hexadecimal field) { AppendNumber(text, field.value, 16); }
void AppendField(std::string* text, uint64_t field) { AppendNumber(text, field, 10); }
void AppendField(std::string* text, std::string_view field) { text->append(field); }
template <typename First, typename... Rest>
void AppendRecord(std::string* text, const First& first, const Rest&... rest) {
  AppendField(text, first);
  ((text->push_back(' '), AppendField(text, rest)), ...);
  text->push_back('\n');
}

std::string Hex(uint64_t value) {
  std::string text;
  AppendNumber(&text, value, 16);
  return text;
}

bool SameRecord(const CodeViewRecord& a, const CodeViewRecord& b) {
  return memcmp(a.guid, b.guid, sizeof a.guid) == 0 && a.age == b.age;
}

bool IsCode(const Section* section) {
  return section && (section->characteristics & (kCodeSection | kExecutableSection));
}

// The names of the code sections' functions, by image offset, one for each address: an external
// symbol before a static alias. A function is a symbol typed as one, an import thunk (the code
// symbol X beside its import slot __imp_X), or any code symbol where the unwind table has an entry.
std::map<uint32_t, const CoffSymbol*> FunctionSymbols(const PeFile& symbols, const std::vector<CoffSymbol>& all,
                                                      const std::map<uint32_t, uint32_t>& unwind_ends) {
  std::set<std::string_view> imported;
  for (const CoffSymbol& symbol : all) {
    if (symbol.name.rfind("__imp_", 0) == 0) imported.insert(std::string_view(symbol.name).substr(6));
  }
  std::map<uint32_t, const CoffSymbol*> by_address;
  for (const CoffSymbol& symbol : all) {
    if (!IsCode(symbols.SectionAt(symbol.rva)) || symbol.name[0] == '.') continue;  // section names
    if (!symbol.function && !imported.count(symbol.name) && !unwind_ends.count(symbol.rva)) continue;
    auto [at, added] = by_address.emplace(symbol.rva, &symbol);
    if (!added && symbol.external && !at->second->external) at->second = &symbol;
  }
  return by_address;
}

// The DWARF function whose code holds `rva`, or null.
const DwarfFunction* DwarfFunctionAt(const std::map<uint64_t, std::pair<uint64_t, const DwarfFunction*>>& ranges,
                                     uint64_t address) {
  auto at = ranges.upper_bound(address);
  if (at == ranges.begin()) return nullptr;
  --at;
  return address < at->second.first ? at->second.second : nullptr;
}

// The functions of the code sections: every start the unwind table, the symbol table or DWARF
// knows, named by the symbol table, else by DWARF (a function's cold part after its name), and
// sized by the unwind table where it has an entry, else by DWARF, but never past the next start
// or the section's end.
std::vector<Function> Functions(const PeFile& program, const PeFile& symbols, const DebugInfo& debug,
                                std::map<uint32_t, const CoffSymbol*>* named, const std::vector<CoffSymbol>& all) {
  std::map<uint32_t, uint32_t> unwind_ends;
  for (const RuntimeFunction& entry : program.RuntimeFunctions()) unwind_ends.emplace(entry.begin, entry.end);
  *named = FunctionSymbols(symbols, all, unwind_ends);
  const uint64_t base = program.image_base();
  std::map<uint64_t, std::pair<uint64_t, const DwarfFunction*>> dwarf_ranges;  // image offsets
  std::map<uint32_t, uint64_t> starts;  // each start with the end its own records give, 0 for none
  for (const auto& [begin, end] : unwind_ends) starts[begin] = end;
  for (const auto& [rva, symbol] : *named) starts.emplace(rva, 0);
  for (const DwarfFunction& function : debug.functions) {
    for (const AddressRange& range : function.ranges) {
      if (range.first < base || range.second - base > program.size_of_image()) continue;
      dwarf_ranges.emplace(range.first - base, std::make_pair(range.second - base, &function));
      const auto [at, added] = starts.emplace(static_cast<uint32_t>(range.first - base), range.second - base);
      if (!added && at->second == 0) at->second = range.second - base;  // a symbol's, sized by DWARF
    }
  }
  std::vector<Function> functions;
  for (auto at = starts.begin(); at != starts.end(); ++at) {
    const uint32_t rva = at->first;
    const Section* section = program.SectionAt(rva);
    if (!IsCode(section)) continue;
    uint64_t end = static_cast<uint64_t>(section->virtual_address) + section->virtual_size;
    const auto next = std::next(at);
    if (next != starts.end() && next->first < end) end = next->first;
    if (at->second != 0 && at->second < end) end = at->second;
    if (end <= rva) continue;
    std::string name;
    const auto symbol = named->find(rva);
    if (symbol != named->end()) {
      name = symbol->second->name;
    } else if (const DwarfFunction* function = DwarfFunctionAt(dwarf_ranges, rva)) {
      name = function->name;
      if (!name.empty() && function->ranges[0].first != base + rva) name = Demangled(name) + ".cold";
    }
    if (name.empty()) name = "<unnamed function at 0x" + Hex(rva) + ">";
    functions.push_back({rva, static_cast<uint32_t>(end - rva), Demangled(name)});
  }
  return functions;
}

}  // namespace

std::string DebugId(const CodeViewRecord& record) {
  const uint8_t* g = record.guid;
  char text[48];
  snprintf(text, sizeof text, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%X",
           static_cast<unsigned>(g[0] | g[1] << 8 | g[2] << 16 | static_cast<unsigned>(g[3]) << 24),
           static_cast<unsigned>(g[4] | g[5] << 8), static_cast<unsigned>(g[6] | g[7] << 8), g[8], g[9], g[10], g[11],
           g[12], g[13], g[14], g[15], static_cast<unsigned>(record.age));
  return text;
}

std::string PdbFileName(const CodeViewRecord& record) {
  const size_t slash = record.pdb_name.find_last_of("/\\");
  return slash == std::string::npos ? record.pdb_name : record.pdb_name.substr(slash + 1);
}

std::string Demangled(const std::string& name) {
#ifdef BREAKPAD_SYMBOLS_DEMANGLE
  if (name.rfind("_Z", 0) == 0) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (text && status == 0) {
      std::string result(text);
      free(text);
      return result;
    }
    free(text);
  }
#endif
  return name;
}

bool WriteSymbolFile(const PeFile& program, const PeFile* symbols, const std::string& code_file, std::string* out,
                     std::string* error) {
  if (program.machine() != kMachineAmd64) return Fail(error, "not an x64 program");
  CodeViewRecord record;
  if (!program.CodeView(&record)) return Fail(error, "the program has no CodeView (RSDS) debug record");
  if (symbols) {
    CodeViewRecord theirs;
    if (!symbols->CodeView(&theirs)) return Fail(error, "the symbols file has no CodeView (RSDS) debug record");
    if (!SameRecord(record, theirs)) {
      *error = "the symbols file belongs to another build (debug id " + DebugId(theirs) + ", the program's " +
               DebugId(record) + ")";
      return false;
    }
  }
  const PeFile& names = symbols ? *symbols : program;
  std::string text = "MODULE windows x86_64 " + DebugId(record) + " " + PdbFileName(record) + "\n";
  char code_id[32];
  snprintf(code_id, sizeof code_id, "%08X%x", static_cast<unsigned>(program.timestamp()),
           static_cast<unsigned>(program.size_of_image()));
  text += "INFO CODE_ID " + std::string(code_id) + " " + code_file + "\n";

  // DWARF as the symbols file holds it; a damaged part refuses the whole file, so that no server
  // is handed functions without the lines or inlined calls they have.
  DwarfSections dwarf;
  for (const auto& [name, bytes] : {std::pair<const char*, std::string_view*>{".debug_info", &dwarf.info},
                                    {".debug_abbrev", &dwarf.abbrev}, {".debug_str", &dwarf.str},
                                    {".debug_line_str", &dwarf.line_str}, {".debug_str_offsets", &dwarf.str_offsets},
                                    {".debug_addr", &dwarf.addr}, {".debug_ranges", &dwarf.ranges},
                                    {".debug_rnglists", &dwarf.rnglists}}) {
    names.SectionBytes(name, bytes);
  }
  LineTable lines;
  std::string_view line_section;
  std::string damage;
  if (names.SectionBytes(".debug_line", &line_section) &&
      !ReadLineTable(line_section, LineStrings{dwarf.str, dwarf.line_str}, &lines, &damage)) {
    *error = "a damaged .debug_line section: " + damage;
    return false;
  }
  DebugInfo debug;
  if (!ReadDebugInfo(dwarf, lines, &debug, &damage)) {
    *error = "a damaged .debug_info section: " + damage;
    return false;
  }
  const uint64_t base = program.image_base();
  const uint64_t image_end = base + program.size_of_image();
  // Rows as image offsets, in address order.
  std::vector<LineRow> rows;
  for (const LineRow& row : lines.rows) {
    if (row.address < base || row.end > image_end) continue;
    LineRow offset = row;
    offset.address -= base;
    offset.end -= base;
    rows.push_back(offset);
  }
  std::sort(rows.begin(), rows.end(), [](const LineRow& a, const LineRow& b) { return a.address < b.address; });
  // The inlined calls by the image offset of each of their ranges, in address order.
  std::vector<std::pair<uint64_t, size_t>> inlines_at;
  for (size_t i = 0; i < debug.inlines.size(); ++i) {
    for (const AddressRange& range : debug.inlines[i].ranges) {
      if (range.first >= base && range.second <= image_end) inlines_at.push_back({range.first - base, i});
    }
  }
  std::sort(inlines_at.begin(), inlines_at.end());

  std::vector<bool> used(lines.files.size(), false);
  std::vector<bool> origin_used(debug.origins.size(), false);
  std::map<uint32_t, const CoffSymbol*> named;
  const std::vector<CoffSymbol> all = names.Symbols();
  std::string functions_text;
  for (const Function& function : Functions(program, names, debug, &named, all)) {
    AppendRecord(&functions_text, "FUNC", Hexadecimal{function.rva}, Hexadecimal{function.size}, "0", function.name);
    const uint64_t end = static_cast<uint64_t>(function.rva) + function.size;
    // The calls inlined here, each with the parts of its code inside the function, in the order
    // DWARF lists them (a call before the calls inlined into it).
    std::map<size_t, std::vector<AddressRange>> inlined;
    for (auto at = std::lower_bound(inlines_at.begin(), inlines_at.end(), std::pair<uint64_t, size_t>{function.rva, 0});
         at != inlines_at.end() && at->first < end; ++at) {
      const InlinedCall& call = debug.inlines[at->second];
      if (inlined.count(at->second)) continue;
      std::vector<AddressRange>& parts = inlined[at->second];
      for (const AddressRange& range : call.ranges) {
        const uint64_t from = std::max<uint64_t>(range.first - base, function.rva);
        const uint64_t to = std::min<uint64_t>(range.second - base, end);
        if (range.first >= base && from < to) parts.push_back({from, to});
      }
    }
    for (const auto& [index, parts] : inlined) {
      const InlinedCall& call = debug.inlines[index];
      functions_text += "INLINE ";
      AppendNumber(&functions_text, call.depth, 10);
      for (uint64_t number : {uint64_t{call.call_line}, uint64_t{call.call_file}, uint64_t{call.origin}}) {
        functions_text.push_back(' ');
        AppendNumber(&functions_text, number, 10);
      }
      for (const AddressRange& part : parts) {
        for (uint64_t number : {part.first, part.second - part.first}) {
          functions_text.push_back(' ');
          AppendNumber(&functions_text, number, 16);
        }
      }
      functions_text += "\n";
      used[call.call_file] = true;
      origin_used[call.origin] = true;
    }
    auto row = std::lower_bound(rows.begin(), rows.end(), function.rva,
                                [](const LineRow& r, uint64_t address) { return r.end <= address; });
    for (; row != rows.end() && row->address < end; ++row) {
      const uint64_t from = std::max<uint64_t>(row->address, function.rva);
      const uint64_t to = std::min<uint64_t>(row->end, end);
      if (to <= from) continue;
      AppendRecord(&functions_text, Hexadecimal{from}, Hexadecimal{to - from}, uint64_t{row->line}, uint64_t{row->file});
      used[row->file] = true;
    }
  }
  for (size_t i = 0; i < lines.files.size(); ++i) {
    if (used[i]) text += "FILE " + std::to_string(i) + " " + lines.files[i] + "\n";
  }
  for (size_t i = 0; i < debug.origins.size(); ++i) {
    if (origin_used[i]) text += "INLINE_ORIGIN " + std::to_string(i) + " " + Demangled(debug.origins[i]) + "\n";
  }
  text += functions_text;

  // The symbol table's functions that DWARF does not describe, as public symbols too: a server
  // that reads symbols alone (Sentry's symbol table) still names them.
  std::vector<AddressRange> described;
  for (const DwarfFunction& function : debug.functions) {
    for (const AddressRange& range : function.ranges) {
      if (range.first >= base && range.second <= image_end) described.push_back({range.first - base, range.second - base});
    }
  }
  std::sort(described.begin(), described.end());
  for (const auto& [rva, symbol] : named) {
    auto at = std::upper_bound(described.begin(), described.end(), AddressRange{rva, ~uint64_t{0}});
    if (at != described.begin() && rva < std::prev(at)->second) continue;
    text += "PUBLIC " + Hex(rva) + " 0 " + Demangled(symbol->name) + "\n";
  }

  for (const RuntimeFunction& function : program.RuntimeFunctions()) {
    std::vector<CfiRow> cfi;
    if (!UnwindRows(program, function, &cfi)) continue;
    AppendRecord(&text, "STACK CFI INIT", Hexadecimal{function.begin}, Hexadecimal{function.end - function.begin},
                 cfi[0].rules);
    for (size_t i = 1; i < cfi.size(); ++i) AppendRecord(&text, "STACK CFI", Hexadecimal{cfi[i].rva}, cfi[i].rules);
  }
  *out = std::move(text);
  return true;
}

}  // namespace breakpad_symbols
