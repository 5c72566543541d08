#include "dwarf_lines.h"

#include <map>

#include "byte_reader.h"

namespace breakpad_symbols {

namespace {

enum StandardOpcode : uint8_t {
  kCopy = 1,
  kAdvancePc = 2,
  kAdvanceLine = 3,
  kSetFile = 4,
  kSetColumn = 5,
  kNegateStatement = 6,
  kSetBasicBlock = 7,
  kConstAddPc = 8,
  kFixedAdvancePc = 9,
  kSetPrologueEnd = 10,
  kSetEpilogueBegin = 11,
  kSetIsa = 12,
};
enum ExtendedOpcode : uint8_t {
  kEndSequence = 1,
  kSetAddress = 2,
  kDefineFile = 3,
};

std::string JoinPath(const std::string& directory, std::string_view name) {
  if (directory.empty() || name.empty() || name[0] == '/' || name[0] == '\\' ||
      (name.size() > 1 && name[1] == ':')) {
    return std::string(name);
  }
  const char last = directory.back();
  return directory + (last == '/' || last == '\\' ? "" : "/") + std::string(name);
}

// One unit's program, its files numbered into `table->files` through `file_numbers`.
class Unit {
 public:
  Unit(LineTable* table, std::map<std::string, uint32_t>* file_numbers) : table_(table), file_numbers_(file_numbers) {}

  bool Read(ByteReader& unit, uint16_t version, unsigned offset_size) {
    const uint64_t header_length = unit.Unsigned(offset_size);
    const size_t program_start = unit.position() + static_cast<size_t>(header_length);
    minimum_length_ = unit.U8();
    if (version >= 4) unit.U8();  // maximum operations per instruction: 1 on x64
    unit.U8();                    // default is_stmt
    line_base_ = static_cast<int8_t>(unit.U8());
    line_range_ = unit.U8();
    opcode_base_ = unit.U8();
    if (!unit.ok() || line_range_ == 0 || opcode_base_ == 0) return false;
    for (unsigned i = 1; i < opcode_base_; ++i) argument_counts_.push_back(unit.U8());
    directories_.push_back(std::string());  // 0: the unit's compilation folder, not recorded here
    for (;;) {
      const std::string_view directory = unit.CString();
      if (!unit.ok()) return false;
      if (directory.empty()) break;
      directories_.emplace_back(directory);
    }
    files_.push_back(0);  // numbered from 1
    for (;;) {
      const std::string_view name = unit.CString();
      if (!unit.ok()) return false;
      if (name.empty()) break;
      if (!AddFile(unit, name)) return false;
    }
    if (!unit.Seek(program_start)) return false;
    return Run(unit);
  }

 private:
  bool AddFile(ByteReader& unit, std::string_view name) {
    const uint64_t directory = unit.Uleb();
    unit.Uleb();  // modification time
    unit.Uleb();  // length
    if (!unit.ok()) return false;
    const std::string full = JoinPath(directory < directories_.size() ? directories_[directory] : std::string(), name);
    const auto known = file_numbers_->find(full);
    if (known != file_numbers_->end()) {
      files_.push_back(known->second);
    } else {
      const uint32_t number = static_cast<uint32_t>(table_->files.size());
      table_->files.push_back(full);
      file_numbers_->emplace(full, number);
      files_.push_back(number);
    }
    return true;
  }

  void Emit() {
    if (has_row_ && address_ > row_.address) {
      row_.end = address_;
      table_->rows.push_back(row_);
    }
    has_row_ = file_ > 0 && file_ < files_.size();
    row_.address = address_;
    row_.line = static_cast<uint32_t>(line_ < 0 ? 0 : line_);
    row_.file = has_row_ ? files_[file_] : 0;
  }

  void Reset() {
    has_row_ = false;
    address_ = 0;
    file_ = 1;
    line_ = 1;
  }

  bool Run(ByteReader& unit) {
    Reset();
    while (!unit.at_end()) {
      const uint8_t opcode = unit.U8();
      if (opcode >= opcode_base_) {
        const unsigned adjusted = opcode - opcode_base_;
        address_ += (adjusted / line_range_) * minimum_length_;
        line_ += line_base_ + static_cast<int>(adjusted % line_range_);
        Emit();
        continue;
      }
      switch (opcode) {
        case 0: {
          const uint64_t length = unit.Uleb();
          if (!unit.ok() || length == 0 || length > unit.remaining()) return false;
          const size_t next = unit.position() + static_cast<size_t>(length);
          const uint8_t extended = unit.U8();
          if (extended == kEndSequence) {
            Emit();
            Reset();
          } else if (extended == kSetAddress) {
            address_ = unit.Unsigned(static_cast<size_t>(length - 1));
          } else if (extended == kDefineFile) {
            const std::string_view name = unit.CString();
            if (!unit.ok() || !AddFile(unit, name)) return false;
          }
          unit.Seek(next);
          break;
        }
        case kCopy:
          Emit();
          break;
        case kAdvancePc:
          address_ += unit.Uleb() * minimum_length_;
          break;
        case kAdvanceLine:
          line_ += static_cast<int64_t>(unit.Sleb());
          break;
        case kSetFile:
          file_ = unit.Uleb();
          break;
        case kConstAddPc:
          address_ += ((255u - opcode_base_) / line_range_) * minimum_length_;
          break;
        case kFixedAdvancePc:
          address_ += unit.U16();
          break;
        case kSetColumn:
        case kNegateStatement:
        case kSetBasicBlock:
        case kSetPrologueEnd:
        case kSetEpilogueBegin:
        case kSetIsa:
        default:
          // Their arguments, as many LEB128 numbers as the header says (none for most).
          for (unsigned i = 0; i < argument_counts_[opcode - 1u]; ++i) unit.Uleb();
          break;
      }
      if (!unit.ok()) return false;
    }
    return true;
  }

  LineTable* table_;
  std::map<std::string, uint32_t>* file_numbers_;
  unsigned minimum_length_ = 1;
  int line_base_ = 0;
  unsigned line_range_ = 1;
  unsigned opcode_base_ = 1;
  std::vector<uint8_t> argument_counts_;
  std::vector<std::string> directories_;
  std::vector<uint32_t> files_;  // the unit's file numbers into table_->files
  bool has_row_ = false;
  uint64_t address_ = 0;
  uint64_t file_ = 1;
  int64_t line_ = 1;
  LineRow row_;
};

}  // namespace

bool ReadLineTable(std::string_view section, LineTable* table) {
  std::map<std::string, uint32_t> file_numbers;
  for (uint32_t i = 0; i < table->files.size(); ++i) file_numbers.emplace(table->files[i], i);
  ByteReader reader(section);
  while (!reader.at_end()) {
    uint64_t length = reader.U32();
    unsigned offset_size = 4;
    if (length == 0xFFFFFFFF) {
      length = reader.U64();
      offset_size = 8;
    }
    if (!reader.ok() || length > reader.remaining()) return false;
    ByteReader unit(reader.Bytes(static_cast<size_t>(length)));
    const uint16_t version = unit.U16();
    if (version < 2 || version > 4) continue;  // DWARF 5's tables have another header
    Unit reading(table, &file_numbers);
    if (!reading.Read(unit, version, offset_size)) return false;
  }
  return true;
}

}  // namespace breakpad_symbols
