#include "pe_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_reader.h"

namespace breakpad_symbols {

namespace {

constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kDirectoryException = 3;
constexpr uint32_t kDirectoryDebug = 6;
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr size_t kSymbolSize = 18;
constexpr uint16_t kFunctionType = 0x20;  // DTYPE_FUNCTION << 4
constexpr uint8_t kClassExternal = 2;
constexpr uint8_t kClassStatic = 3;
// More sections than any linker writes for one image: a count past it is a damaged header.
constexpr uint16_t kMostSections = 4096;

bool Fail(std::string* error, const char* text) {
  *error = text;
  return false;
}

}  // namespace

bool PeFile::Parse(std::string bytes, std::string* error) {
  bytes_ = std::move(bytes);
  sections_.clear();
  ByteReader reader(bytes_);
  if (reader.U16() != 0x5A4D) return Fail(error, "not a PE image (no MZ header)");
  reader.Seek(0x3C);
  const uint32_t pe = reader.U32();
  reader.Seek(pe);
  if (!reader.ok() || reader.U32() != 0x00004550) return Fail(error, "not a PE image (no PE signature)");
  machine_ = reader.U16();
  const uint16_t section_count = reader.U16();
  timestamp_ = reader.U32();
  symbol_table_ = reader.U32();
  symbol_count_ = reader.U32();
  const uint16_t optional_size = reader.U16();
  reader.U16();  // characteristics
  const size_t optional = reader.position();
  if (reader.U16() != kPe32PlusMagic) return Fail(error, "not a 64-bit image (PE32+)");
  reader.Seek(optional + 24);
  image_base_ = reader.U64();
  reader.Seek(optional + 56);
  size_of_image_ = reader.U32();
  reader.Seek(optional + 108);
  const uint32_t directory_count = reader.U32();
  for (uint32_t i = 0; i < directory_count && i <= kDirectoryDebug; ++i) {
    Directory directory;
    directory.rva = reader.U32();
    directory.size = reader.U32();
    if (i == kDirectoryException) exception_ = directory;
    if (i == kDirectoryDebug) debug_ = directory;
  }
  if (!reader.ok() || section_count > kMostSections) return Fail(error, "a damaged PE header");
  reader.Seek(optional + optional_size);
  for (uint16_t i = 0; i < section_count; ++i) {
    Section section;
    const std::string_view name = reader.Bytes(8);
    if (!reader.ok()) return Fail(error, "a damaged section table");
    section.name.assign(name.data(), strnlen(name.data(), name.size()));
    section.virtual_size = reader.U32();
    section.virtual_address = reader.U32();
    section.raw_size = reader.U32();
    section.raw_offset = reader.U32();
    reader.Skip(12);
    section.characteristics = reader.U32();
    if (!reader.ok()) return Fail(error, "a damaged section table");
    // objcopy keeps the header of a dropped section with no data (raw size 0); data that does not
    // lie within the file is damage.
    if (section.raw_size != 0 &&
        (section.raw_offset > bytes_.size() || section.raw_size > bytes_.size() - section.raw_offset)) {
      *error = "a damaged section table: the data of section " + std::to_string(i + 1) + " (" + section.name +
               ") lies past the end of the file";
      return false;
    }
    sections_.push_back(std::move(section));
  }
  // Long section names (the .debug_ ones) live in the string table after the symbols.
  for (Section& section : sections_) {
    if (section.name.size() > 1 && section.name[0] == '/') {
      uint32_t offset = 0;
      bool digits = true;
      for (size_t i = 1; i < section.name.size(); ++i) {
        if (section.name[i] < '0' || section.name[i] > '9' || offset > 0x0FFFFFFF) digits = false;
        offset = offset * 10 + static_cast<uint32_t>(section.name[i] - '0');
      }
      if (digits) section.name = StringTableEntry(offset);
    }
  }
  return true;
}

std::string PeFile::StringTableEntry(uint32_t offset) const {
  if (symbol_table_ == 0) return {};
  const uint64_t table = symbol_table_ + static_cast<uint64_t>(symbol_count_) * kSymbolSize;
  if (table + offset >= bytes_.size()) return {};
  ByteReader reader(bytes_);
  reader.Seek(static_cast<size_t>(table + offset));
  const std::string_view text = reader.CString();
  return reader.ok() ? std::string(text) : std::string();
}

const Section* PeFile::SectionAt(uint32_t rva) const {
  for (const Section& section : sections_) {
    const uint32_t size = section.virtual_size != 0 ? section.virtual_size : section.raw_size;
    if (rva >= section.virtual_address && rva - section.virtual_address < size) return &section;
  }
  return nullptr;
}

bool PeFile::BytesAt(uint32_t rva, uint32_t size, std::string_view* out) const {
  for (const Section& section : sections_) {
    if (rva < section.virtual_address || section.raw_size == 0) continue;
    const uint64_t start = rva - section.virtual_address;
    if (start + size > section.raw_size) continue;
    *out = std::string_view(bytes_).substr(section.raw_offset + start, size);
    return true;
  }
  return false;
}

bool PeFile::SectionBytes(std::string_view name, std::string_view* out) const {
  for (const Section& section : sections_) {
    if (section.name != name || section.raw_size == 0) continue;
    // The raw size is the file alignment's rounding; the virtual size is the data itself.
    const uint32_t size = section.virtual_size != 0 && section.virtual_size < section.raw_size ? section.virtual_size
                                                                                               : section.raw_size;
    *out = std::string_view(bytes_).substr(section.raw_offset, size);
    return true;
  }
  return false;
}

bool PeFile::CodeView(CodeViewRecord* out) const {
  constexpr uint32_t kEntrySize = 28;
  std::string_view directory;
  if (debug_.rva == 0 || !BytesAt(debug_.rva, debug_.size, &directory)) return false;
  for (uint32_t at = 0; at + kEntrySize <= directory.size(); at += kEntrySize) {
    ByteReader entry(directory.substr(at, kEntrySize));
    entry.Skip(12);
    const uint32_t type = entry.U32();
    const uint32_t size = entry.U32();
    entry.U32();  // its address when loaded
    const uint32_t file_offset = entry.U32();
    if (type != kDebugTypeCodeView || size < 24 || file_offset > bytes_.size() || size > bytes_.size() - file_offset) {
      continue;
    }
    ByteReader record(std::string_view(bytes_).substr(file_offset, size));
    if (record.Bytes(4) != "RSDS") continue;
    memcpy(out->guid, record.Bytes(16).data(), 16);
    out->age = record.U32();
    const std::string_view name = record.Bytes(record.remaining());
    out->pdb_name.assign(name.data(), strnlen(name.data(), name.size()));
    return true;
  }
  return false;
}

std::vector<RuntimeFunction> PeFile::RuntimeFunctions() const {
  std::vector<RuntimeFunction> functions;
  std::string_view table;
  if (exception_.rva == 0 || !BytesAt(exception_.rva, exception_.size, &table)) return functions;
  ByteReader reader(table);
  while (reader.remaining() >= 12) {
    RuntimeFunction function;
    function.begin = reader.U32();
    function.end = reader.U32();
    function.unwind_info = reader.U32();
    if (function.begin == 0 && function.end == 0) continue;  // padding
    if (function.begin < function.end && function.end <= size_of_image_) functions.push_back(function);
  }
  return functions;
}

std::vector<CoffSymbol> PeFile::Symbols() const {
  std::vector<CoffSymbol> symbols;
  if (symbol_table_ == 0 || symbol_table_ >= bytes_.size()) return symbols;
  ByteReader reader(bytes_);
  reader.Seek(symbol_table_);
  symbols.reserve(std::min<size_t>(symbol_count_, (bytes_.size() - symbol_table_) / kSymbolSize));
  for (uint32_t i = 0; i < symbol_count_; ++i) {
    const std::string_view raw_name = reader.Bytes(8);
    const uint32_t value = reader.U32();
    const int16_t section = static_cast<int16_t>(reader.U16());
    const uint16_t type = reader.U16();
    const uint8_t storage = reader.U8();
    const uint8_t aux = reader.U8();
    if (!reader.ok()) break;
    reader.Skip(static_cast<size_t>(aux) * kSymbolSize);
    i += aux;
    if (section <= 0 || static_cast<size_t>(section) > sections_.size()) continue;
    if (storage != kClassExternal && storage != kClassStatic) continue;
    CoffSymbol symbol;
    if (raw_name.substr(0, 4) == std::string_view("\0\0\0\0", 4)) {
      ByteReader offset(raw_name.substr(4));
      symbol.name = StringTableEntry(offset.U32());
    } else {
      symbol.name.assign(raw_name.data(), strnlen(raw_name.data(), raw_name.size()));
    }
    symbol.rva = sections_[static_cast<size_t>(section) - 1].virtual_address + value;
    symbol.function = (type & 0x30) == kFunctionType;
    symbol.external = storage == kClassExternal;
    if (!symbol.name.empty()) symbols.push_back(std::move(symbol));
  }
  return symbols;
}

}  // namespace breakpad_symbols
