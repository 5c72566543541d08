// The parts of a 64-bit PE image (a program, or the .debug file objcopy keeps beside it) that a
// Breakpad symbol file is made from: sections, the CodeView record, the exception directory's
// function table and the COFF symbol table. Holds the file's bytes; every look-up is bounds-checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace breakpad_symbols {

struct Section {
  std::string name;  // long names ("/<offset>") resolved through the string table
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

// The RSDS record: the PDB's GUID as stored (little-endian fields), its age and name.
struct CodeViewRecord {
  uint8_t guid[16] = {};
  uint32_t age = 0;
  std::string pdb_name;
};

// One entry of .pdata: a function's addresses and its unwind information, relative to the image base.
struct RuntimeFunction {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t unwind_info = 0;
};

struct CoffSymbol {
  std::string name;
  uint32_t rva = 0;
  bool function = false;  // typed as a function (DTYPE_FUNCTION)
  bool external = false;  // IMAGE_SYM_CLASS_EXTERNAL, not static
};

class PeFile {
 public:
  // False, with the reason, for anything but a well-formed PE32+ image.
  bool Parse(std::string bytes, std::string* error);

  uint64_t image_base() const { return image_base_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint32_t timestamp() const { return timestamp_; }
  uint16_t machine() const { return machine_; }
  const std::vector<Section>& sections() const { return sections_; }

  // The file bytes behind [rva, rva + size) when one section's raw data holds all of them.
  bool BytesAt(uint32_t rva, uint32_t size, std::string_view* out) const;
  // The raw data of the section named `name`; false when there is none.
  bool SectionBytes(std::string_view name, std::string_view* out) const;
  // The section whose image range holds `rva`; null when none does.
  const Section* SectionAt(uint32_t rva) const;

  // The debug directory's RSDS record; false when there is none.
  bool CodeView(CodeViewRecord* out) const;
  // The exception directory's entries, in file order; entries outside the image are left out.
  std::vector<RuntimeFunction> RuntimeFunctions() const;
  // The symbols defined in a section, with their image addresses (auxiliary records skipped).
  std::vector<CoffSymbol> Symbols() const;

 private:
  struct Directory {
    uint32_t rva = 0;
    uint32_t size = 0;
  };
  std::string StringTableEntry(uint32_t offset) const;

  std::string bytes_;
  uint64_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t timestamp_ = 0;
  uint16_t machine_ = 0;
  uint32_t symbol_table_ = 0;
  uint32_t symbol_count_ = 0;
  Directory exception_;
  Directory debug_;
  std::vector<Section> sections_;
};

}  // namespace breakpad_symbols
