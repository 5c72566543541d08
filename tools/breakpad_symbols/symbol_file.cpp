#include "symbol_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define BREAKPAD_SYMBOLS_DEMANGLE 1
#endif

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

std::string Hex(uint64_t value) {
  char text[20];
  snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

bool SameRecord(const CodeViewRecord& a, const CodeViewRecord& b) {
  return memcmp(a.guid, b.guid, sizeof a.guid) == 0 && a.age == b.age;
}

// The named functions of the code sections, each with its size: the unwind table's where the
// function has an entry, else up to the next function or its section's end.
std::vector<Function> Functions(const PeFile& program, const PeFile& symbols) {
  std::map<uint32_t, uint32_t> ends;
  for (const RuntimeFunction& entry : program.RuntimeFunctions()) ends.emplace(entry.begin, entry.end);
  std::map<uint32_t, const CoffSymbol*> by_address;
  const std::vector<CoffSymbol> all = symbols.Symbols();
  for (const CoffSymbol& symbol : all) {
    const Section* section = symbols.SectionAt(symbol.rva);
    if (!symbol.function || !section || !(section->characteristics & (kCodeSection | kExecutableSection))) continue;
    // One name for an address: an external one before a static alias.
    auto [at, added] = by_address.emplace(symbol.rva, &symbol);
    if (!added && symbol.external && !at->second->external) at->second = &symbol;
  }
  std::vector<Function> functions;
  for (auto at = by_address.begin(); at != by_address.end(); ++at) {
    const Section* section = symbols.SectionAt(at->first);
    uint64_t end = static_cast<uint64_t>(section->virtual_address) + section->virtual_size;
    const auto next = std::next(at);
    if (next != by_address.end() && next->first < end) end = next->first;
    const auto known = ends.find(at->first);
    if (known != ends.end()) end = known->second;
    if (end <= at->first) continue;
    functions.push_back({at->first, static_cast<uint32_t>(end - at->first), Demangled(at->second->name)});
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

  LineTable lines;
  std::string_view line_section;
  if (names.SectionBytes(".debug_line", &line_section) && !ReadLineTable(line_section, &lines)) {
    *error = "a damaged .debug_line section: the rows before the damage are kept";
  }
  // Rows as image offsets, in address order.
  std::vector<LineRow> rows;
  for (const LineRow& row : lines.rows) {
    if (row.address < program.image_base() || row.end - program.image_base() > program.size_of_image()) continue;
    LineRow offset = row;
    offset.address -= program.image_base();
    offset.end -= program.image_base();
    rows.push_back(offset);
  }
  std::sort(rows.begin(), rows.end(), [](const LineRow& a, const LineRow& b) { return a.address < b.address; });

  std::vector<bool> used(lines.files.size(), false);
  std::string functions_text;
  for (const Function& function : Functions(program, names)) {
    functions_text += "FUNC " + Hex(function.rva) + " " + Hex(function.size) + " 0 " + function.name + "\n";
    const uint64_t end = static_cast<uint64_t>(function.rva) + function.size;
    auto row = std::lower_bound(rows.begin(), rows.end(), function.rva,
                                [](const LineRow& r, uint64_t address) { return r.end <= address; });
    for (; row != rows.end() && row->address < end; ++row) {
      const uint64_t from = std::max<uint64_t>(row->address, function.rva);
      const uint64_t to = std::min<uint64_t>(row->end, end);
      if (to <= from) continue;
      functions_text += Hex(from) + " " + Hex(to - from) + " " + std::to_string(row->line) + " " +
                        std::to_string(row->file) + "\n";
      used[row->file] = true;
    }
  }
  for (size_t i = 0; i < lines.files.size(); ++i) {
    if (used[i]) text += "FILE " + std::to_string(i) + " " + lines.files[i] + "\n";
  }
  text += functions_text;

  for (const RuntimeFunction& function : program.RuntimeFunctions()) {
    std::vector<CfiRow> cfi;
    if (!UnwindRows(program, function, &cfi)) continue;
    text += "STACK CFI INIT " + Hex(function.begin) + " " + Hex(function.end - function.begin) + " " + cfi[0].rules + "\n";
    for (size_t i = 1; i < cfi.size(); ++i) text += "STACK CFI " + Hex(cfi[i].rva) + " " + cfi[i].rules + "\n";
  }
  *out = std::move(text);
  return true;
}

}  // namespace breakpad_symbols
