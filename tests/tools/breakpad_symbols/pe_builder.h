// Small 64-bit PE images made in memory for the converter's tests: sections laid out one after
// another (0x1000 apart in the image, 0x200-aligned in the file), data directories, and a COFF
// symbol table with its string table for long names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_builder {

constexpr uint64_t kImageBase = 0x140000000;
constexpr uint32_t kCode = 0x60000020;      // code, executable, readable
constexpr uint32_t kData = 0x40000040;      // initialised data, readable
constexpr uint32_t kDebugInfo = 0x42000040; // initialised data, discardable

// Appends `value` as `size` little-endian bytes.
void Put(std::string* out, uint64_t value, size_t size);
std::string Uleb(uint64_t value);
std::string Sleb(int64_t value);

class Image {
 public:
  // Adds a section and returns its address relative to the image base.
  uint32_t AddSection(const std::string& name, const std::string& bytes, uint32_t characteristics);
  // The file offset the next section's data gets.
  uint32_t NextRawOffset() const;
  uint32_t NextAddress() const { return 0x1000 * static_cast<uint32_t>(sections_.size() + 1); }
  void SetDirectory(unsigned index, uint32_t rva, uint32_t size);
  // A symbol at `rva` of 1-based section `section`; function typed when `function`.
  void AddSymbol(const std::string& name, int section, uint32_t value, bool function, bool external = true);
  // A section holding one debug directory entry and its RSDS record; sets the debug directory.
  void AddCodeView(const uint8_t guid[16], uint32_t age, const std::string& pdb_name);
  std::string Build(uint32_t timestamp = 0x5E0F0A0B) const;

 private:
  struct Section {
    std::string name;
    std::string bytes;
    uint32_t characteristics;
  };
  struct Symbol {
    std::string name;
    int section;
    uint32_t value;
    bool function;
    bool external;
  };
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  uint32_t directories_[16][2] = {};
};

}  // namespace pe_builder
