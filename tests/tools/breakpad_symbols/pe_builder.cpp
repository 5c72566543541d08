#include "pe_builder.h"

#include <algorithm>
#include <cstring>

namespace pe_builder {

namespace {

constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kFileAlignment = 0x200;

uint32_t Align(size_t size) { return static_cast<uint32_t>((size + kFileAlignment - 1) / kFileAlignment * kFileAlignment); }

}  // namespace

void Put(std::string* out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Uleb(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

std::string Sleb(int64_t value) {
  std::string out;
  for (;;) {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    const bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
    if (!done) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
    if (done) return out;
  }
}

uint32_t Image::AddSection(const std::string& name, const std::string& bytes, uint32_t characteristics) {
  const uint32_t rva = NextAddress();
  sections_.push_back({name, bytes, characteristics});
  return rva;
}

uint32_t Image::NextRawOffset() const {
  uint32_t offset = kHeadersSize;
  for (const Section& section : sections_) offset += Align(section.bytes.size());
  return offset;
}

void Image::SetDirectory(unsigned index, uint32_t rva, uint32_t size) {
  directories_[index][0] = rva;
  directories_[index][1] = size;
}

void Image::AddSymbol(const std::string& name, int section, uint32_t value, bool function, bool external) {
  symbols_.push_back({name, section, value, function, external});
}

void Image::AddCodeView(const uint8_t guid[16], uint32_t age, const std::string& pdb_name) {
  constexpr uint32_t kEntrySize = 28;
  std::string record = "RSDS";
  record.append(reinterpret_cast<const char*>(guid), 16);
  Put(&record, age, 4);
  record += pdb_name;
  record.push_back('\0');
  const uint32_t rva = NextAddress();
  std::string bytes;
  Put(&bytes, 0, 4);   // characteristics
  Put(&bytes, 0, 4);   // time stamp
  Put(&bytes, 0, 4);   // versions
  Put(&bytes, 2, 4);   // IMAGE_DEBUG_TYPE_CODEVIEW
  Put(&bytes, record.size(), 4);
  Put(&bytes, rva + kEntrySize, 4);
  Put(&bytes, NextRawOffset() + kEntrySize, 4);
  bytes += record;
  AddSection(".buildid", bytes, kData);
  SetDirectory(6, rva, kEntrySize);
}

std::string Image::Build(uint32_t timestamp) const {
  // The string table: the long section and symbol names.
  std::string strings;
  auto long_name = [&strings](const std::string& name) {
    const uint32_t offset = static_cast<uint32_t>(strings.size() + 4);
    strings += name;
    strings.push_back('\0');
    return offset;
  };
  std::string out(0x40, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  out[0x3C] = 0x40;
  out += "PE";
  Put(&out, 0, 2);
  Put(&out, 0x8664, 2);
  Put(&out, sections_.size(), 2);
  Put(&out, timestamp, 4);
  const uint32_t symbol_table = NextRawOffset();
  // Long section names need the string table, which follows the (maybe empty) symbol table.
  const bool long_names = std::any_of(sections_.begin(), sections_.end(), [](const Section& s) { return s.name.size() > 8; });
  Put(&out, symbols_.empty() && !long_names ? 0 : symbol_table, 4);
  Put(&out, symbols_.size(), 4);
  Put(&out, 240, 2);
  Put(&out, 0x22, 2);  // executable, large-address aware
  std::string optional;
  Put(&optional, 0x20B, 2);
  optional.resize(24, '\0');
  Put(&optional, kImageBase, 8);
  Put(&optional, 0x1000, 4);
  Put(&optional, kFileAlignment, 4);
  optional.resize(56, '\0');
  Put(&optional, NextAddress(), 4);  // size of image
  Put(&optional, kHeadersSize, 4);
  optional.resize(108, '\0');
  Put(&optional, 16, 4);
  for (const auto& directory : directories_) {
    Put(&optional, directory[0], 4);
    Put(&optional, directory[1], 4);
  }
  out += optional;
  uint32_t raw = kHeadersSize;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& section = sections_[i];
    std::string name = section.name;
    if (name.size() > 8) name = "/" + std::to_string(long_name(name));
    name.resize(8, '\0');
    out += name;
    Put(&out, section.bytes.size(), 4);
    Put(&out, 0x1000 * (i + 1), 4);
    Put(&out, Align(section.bytes.size()), 4);
    Put(&out, raw, 4);
    Put(&out, 0, 12);
    Put(&out, section.characteristics, 4);
    raw += Align(section.bytes.size());
  }
  out.resize(kHeadersSize, '\0');
  for (const Section& section : sections_) {
    out += section.bytes;
    out.resize(out.size() + Align(section.bytes.size()) - section.bytes.size(), '\0');
  }
  for (const Symbol& symbol : symbols_) {
    if (symbol.name.size() > 8) {
      Put(&out, 0, 4);
      Put(&out, long_name(symbol.name), 4);
    } else {
      std::string name = symbol.name;
      name.resize(8, '\0');
      out += name;
    }
    Put(&out, symbol.value, 4);
    Put(&out, static_cast<uint16_t>(symbol.section), 2);
    Put(&out, symbol.function ? 0x20 : 0, 2);
    Put(&out, symbol.external ? 2 : 3, 1);
    Put(&out, 0, 1);
  }
  if (!symbols_.empty() || !strings.empty()) {
    Put(&out, strings.size() + 4, 4);
    out += strings;
  }
  return out;
}

}  // namespace pe_builder
