/*
 * Turns DWARF line-number programs, versions 2 to 5, into one shared table: rows that give a code
 * range its file and line, a list of distinct file paths, and each unit's own file numbering keyed
 * by the unit's offset. ReadLineTable cuts the section into units and hands each to a fresh Unit,
 * which reads the header, then the directories, then the files that refer to them, and last runs
 * the program, whose decoding depends on all of these. One map from path to number serves every
 * unit, so a path named by two units is stored once. Rows and files go straight into the table, so
 * after a failure it keeps what was decoded before the damage.
 */
#include "dwarf_lines.h"

#include "byte_reader.h"
#include "dwarf_forms.h"

namespace breakpad_symbols {

namespace {

// These meanings hold only for a byte below the header's opcode_base_. With a base of 10, byte 10
// is a special operation and not kSetPrologueEnd.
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
// What a DWARF 5 header's entry formats describe (their forms: dwarf_forms.h).
enum LineContent : uint64_t {
  kContentPath = 1,
  kContentDirectoryIndex = 2,
};
// The line register is an unsigned 32-bit number in every table a compiler writes; a program that
// moves it outside that range is damaged.
constexpr int64_t kLargestLine = 0xFFFFFFFF;

// A name that is already absolute (a leading slash or backslash, or a drive letter as in "C:\x.h")
// ignores the directory. Both separators count as an ending, so "/src" and "/src/" each give
// "/src/a.h" for "a.h".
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
  Unit(LineTable* table, std::map<std::string, uint32_t>* file_numbers, const LineStrings& strings)
      : table_(table), file_numbers_(file_numbers), strings_(strings) {}

  // False with the damage named in `damage_`.
  bool Read(ByteReader& unit, uint16_t version, unsigned offset_size) {
    offset_size_ = offset_size;
    if (version >= 5) {
      unit.U8();  // address size: the set-address operation carries its own length
      unit.U8();  // segment selector size
    }
    const uint64_t header_length = unit.Unsigned(offset_size);
    if (!unit.ok() || header_length > unit.remaining()) return Damaged("a header longer than its unit");
    // header_length counts from just after its own field, so the position must be taken here,
    // before anything more is read.
    const size_t program_start = unit.position() + static_cast<size_t>(header_length);
    minimum_length_ = unit.U8();
    if (version >= 4) unit.U8();  // maximum operations per instruction: 1 on x64
    unit.U8();                    // default is_stmt
    line_base_ = static_cast<int8_t>(unit.U8());
    line_range_ = unit.U8();
    opcode_base_ = unit.U8();
    // line_range_ is a divisor in Run, and an opcode_base_ of 0 would make every byte a special
    // operation, even the 0 that introduces an extended one.
    if (!unit.ok() || line_range_ == 0 || opcode_base_ == 0) return Damaged("a damaged header");
    // The list has opcode_base_ - 1 counts, as operation 0 has none: the count of operation n is
    // at index n - 1.
    for (unsigned i = 1; i < opcode_base_; ++i) argument_counts_.push_back(unit.U8());
    if (!(version >= 5 ? ReadEntries5(unit) : ReadEntries4(unit))) return false;
    // The program starts where the header says, not where the lists ended, so header fields this
    // reader does not know are passed over.
    if (!unit.Seek(program_start)) return Damaged("a header longer than its unit");
    return Run(unit, version);
  }

  const std::vector<uint32_t>& files() const { return files_; }
  const std::string& damage() const { return damage_; }

 private:
  bool Damaged(const char* what) {
    damage_ = what;
    return false;
  }

  bool ReadEntries4(ByteReader& unit) {
    directories_.push_back(std::string());  // 0: the unit's compilation folder, not recorded here
    for (;;) {
      const std::string_view directory = unit.CString();
      if (!unit.ok()) return Damaged("a directory list without its end");
      if (directory.empty()) break;
      directories_.emplace_back(directory);
    }
    // A placeholder that keeps the unit's numbers equal to the indexes. Its 0 is also a valid
    // index into the table's files, so Emit has to refuse file 0 for these versions.
    files_.push_back(0);  // numbered from 1
    for (;;) {
      const std::string_view name = unit.CString();
      if (!unit.ok()) return Damaged("a file list without its end");
      if (name.empty()) break;
      if (!AddFile4(unit, name)) return false;
    }
    return true;
  }

  // Serves both the header's list and kDefineFile, which adds files while the program runs. A
  // directory index past the list leaves the name without a folder.
  bool AddFile4(ByteReader& unit, std::string_view name) {
    const uint64_t directory = unit.Uleb();
    unit.Uleb();  // modification time
    unit.Uleb();  // length
    if (!unit.ok()) return Damaged("a damaged file entry");
    AddFile(directory < directories_.size() ? directories_[directory] : std::string(), name);
    return true;
  }

  // Appends exactly one entry to files_ even for a path already known, because the unit's
  // numbering counts duplicates. Only a new path grows the table.
  void AddFile(const std::string& directory, std::string_view name) {
    const std::string full = JoinPath(directory, name);
    const auto known = file_numbers_->find(full);
    if (known != file_numbers_->end()) {
      files_.push_back(known->second);
    } else {
      const uint32_t number = static_cast<uint32_t>(table_->files.size());
      table_->files.push_back(full);
      file_numbers_->emplace(full, number);
      files_.push_back(number);
    }
  }

  // A string of `form` from the unit or a string section; false for another form or a bad offset.
  bool ReadString(ByteReader& unit, uint64_t form, std::string_view* text) {
    std::string_view section;
    if (form == kFormString) {
      *text = unit.CString();
      return unit.ok();
    }
    if (form == kFormLineStrp) {
      section = strings_.line_str;
    } else if (form == kFormStrp) {
      section = strings_.str;
    } else {
      return false;
    }
    // The offset is 4 or 8 bytes wide, as the form of the unit's length decided.
    const uint64_t offset = unit.Unsigned(offset_size_);
    if (!unit.ok() || offset >= section.size()) return false;
    ByteReader strings(section);
    strings.Seek(static_cast<size_t>(offset));
    *text = strings.CString();
    return strings.ok();
  }

  // Reads past a value of `form` that is no name; its number in `value` where it is one.
  bool ReadOther(ByteReader& unit, uint64_t form, uint64_t* value) {
    *value = 0;
    switch (form) {
      case kFormData1: *value = unit.U8(); break;
      case kFormData2: *value = unit.U16(); break;
      case kFormData4: *value = unit.U32(); break;
      case kFormData8: *value = unit.U64(); break;
      case kFormUdata: *value = unit.Uleb(); break;
      case kFormSdata: unit.Sleb(); break;
      case kFormData16: unit.Skip(16); break;
      case kFormBlock1: unit.Skip(unit.U8()); break;
      case kFormBlock2: unit.Skip(unit.U16()); break;
      case kFormBlock4: unit.Skip(unit.U32()); break;
      case kFormBlock: unit.Skip(static_cast<size_t>(unit.Uleb())); break;
      case kFormString: unit.CString(); break;
      case kFormStrp:
      case kFormLineStrp: unit.Unsigned(offset_size_); break;
      default: return false;
    }
    return unit.ok();
  }

  // DWARF 5: directories and files described by a list of (content, form) pairs each; both
  // numbered from 0, the unit's own folder and file first.
  bool ReadEntries5(ByteReader& unit) {
    // Directories (0) come before files (1), whose entries index them.
    for (int list = 0; list < 2; ++list) {
      std::vector<std::pair<uint64_t, uint64_t>> formats(unit.U8());
      for (auto& format : formats) {
        format.first = unit.Uleb();
        format.second = unit.Uleb();
      }
      const uint64_t count = unit.Uleb();
      // Each entry takes a byte at least: a count past what is left is damage, not a long loop.
      if (!unit.ok() || (count > unit.remaining() && !formats.empty())) return Damaged("a damaged entry list");
      // With no formats an entry takes up no bytes, so the count has no bound from the data and
      // the loop is not entered at all.
      for (uint64_t i = 0; i < count && !formats.empty(); ++i) {
        std::string_view path;
        uint64_t directory = 0;
        // The formats set the order of the fields, so path and directory are gathered first and
        // joined after the loop. Other contents are read only to get past them.
        for (const auto& [content, form] : formats) {
          bool read = false;
          if (content == kContentPath) {
            read = ReadString(unit, form, &path);
          } else {
            uint64_t value = 0;
            read = ReadOther(unit, form, &value);
            if (content == kContentDirectoryIndex) directory = value;
          }
          if (!read) return Damaged("an entry of a form this reader does not know, or past its section");
        }
        if (list == 0) {
          // Folders after the first may be relative to it, the unit's compilation folder.
          directories_.push_back(directories_.empty() ? std::string(path) : JoinPath(directories_[0], path));
        } else {
          AddFile(directory < directories_.size() ? directories_[directory] : std::string(), path);
        }
      }
    }
    return true;
  }

  void Emit() {
    if (has_row_ && address_ > row_.address) {
      row_.end = address_;
      table_->rows.push_back(row_);
    }
    // A file number the unit does not have opens no row, so the code up to the next row gets no
    // line.
    has_row_ = file_ < files_.size() && (file_ > 0 || first_file_ == 0);
    row_.address = address_;
    row_.line = static_cast<uint32_t>(line_);
    row_.file = has_row_ ? files_[file_] : 0;
  }

  // Clearing has_row_ keeps the gap between two sequences from being stored as a row.
  void Reset() {
    has_row_ = false;
    address_ = 0;
    file_ = 1;
    line_ = 1;
  }

  bool AdvanceLine(int64_t by) {
    if (by < -line_ || by > kLargestLine - line_) return Damaged("a line number past 32 bits");
    line_ += by;
    return true;
  }

  bool Run(ByteReader& unit, uint16_t version) {
    first_file_ = version >= 5 ? 0 : 1;
    Reset();
    while (!unit.at_end()) {
      const uint8_t opcode = unit.U8();
      if (opcode >= opcode_base_) {
        // One byte moves both address and line and emits a row. With base 13, line_base_ -5,
        // line_range_ 14 and minimum length 1, byte 75 gives 62: the address grows by 62 / 14 = 4
        // and the line by -5 + 62 % 14 = 1.
        const unsigned adjusted = opcode - opcode_base_;
        address_ += (adjusted / line_range_) * minimum_length_;
        if (!AdvanceLine(line_base_ + static_cast<int>(adjusted % line_range_))) return false;
        Emit();
        continue;
      }
      switch (opcode) {
        case 0: {
          const uint64_t length = unit.Uleb();
          if (!unit.ok() || length == 0 || length > unit.remaining()) return Damaged("an extended operation past its unit");
          // The length covers the operation byte and its operands. Seeking to this point
          // afterwards skips unknown operations and unread operands.
          const size_t next = unit.position() + static_cast<size_t>(length);
          const uint8_t extended = unit.U8();
          if (extended == kEndSequence) {
            Emit();
            Reset();
          } else if (extended == kSetAddress) {
            // The length less the operation byte is the address width: 9 means 8 bytes.
            address_ = unit.Unsigned(static_cast<size_t>(length - 1));
          } else if (extended == kDefineFile && version < 5) {
            const std::string_view name = unit.CString();
            if (!unit.ok() || !AddFile4(unit, name)) return Damaged("a damaged file entry");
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
          if (!AdvanceLine(unit.Sleb())) return false;
          break;
        case kSetFile:
          file_ = unit.Uleb();
          break;
        case kConstAddPc:
          // The address step of special operation 255, without its line change or row: with base
          // 13 and range 14, 242 / 14 = 17 times the minimum length.
          address_ += ((255u - opcode_base_) / line_range_) * minimum_length_;
          break;
        case kFixedAdvancePc:
          // Unlike the other advances, this operand is not multiplied by minimum_length_.
          address_ += unit.U16();
          break;
        // None of these affects a row's address, file or line. The opcode is below opcode_base_
        // here, so its index into argument_counts_ is in range.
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
      if (!unit.ok()) return Damaged("an operation past its unit");
    }
    return true;
  }

  LineTable* table_;
  std::map<std::string, uint32_t>* file_numbers_;
  LineStrings strings_;
  std::string damage_;
  unsigned offset_size_ = 4;
  unsigned minimum_length_ = 1;
  int line_base_ = 0;
  unsigned line_range_ = 1;
  unsigned opcode_base_ = 1;
  std::vector<uint8_t> argument_counts_;
  std::vector<std::string> directories_;
  std::vector<uint32_t> files_;  // the unit's file numbers into table_->files
  uint64_t first_file_ = 1;      // the lowest file number of the unit's version
  // Whether row_ is open and waiting for its end address.
  bool has_row_ = false;
  uint64_t address_ = 0;
  uint64_t file_ = 1;
  int64_t line_ = 1;
  LineRow row_;
};

// The loop runs at least once, so 0 gives "0x0".
std::string Hex(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

}  // namespace

bool ReadLineTable(std::string_view section, const LineStrings& strings, LineTable* table, std::string* damage) {
  std::map<std::string, uint32_t> file_numbers;
  // Files already in the table keep their numbers. If a path is there twice, emplace keeps the
  // first.
  for (uint32_t i = 0; i < table->files.size(); ++i) file_numbers.emplace(table->files[i], i);
  ByteReader reader(section);
  while (!reader.at_end()) {
    const size_t offset = reader.position();
    uint64_t length = reader.U32();
    unsigned offset_size = 4;
    // This value marks the 64-bit format: the real length follows in 8 bytes, and offsets inside
    // the unit are 8 bytes wide too.
    if (length == 0xFFFFFFFF) {
      length = reader.U64();
      offset_size = 8;
    }
    if (!reader.ok() || length > reader.remaining()) {
      *damage = "the line unit at " + Hex(offset) + " runs past the section's end";
      return false;
    }
    ByteReader unit(reader.Bytes(static_cast<size_t>(length)));
    const uint16_t version = unit.U16();
    // The unit's bytes are already taken from the reader, so the loop goes on at the next unit.
    // This one gets no entry in unit_files.
    if (version < 2 || version > 5) continue;  // a layout this reader does not know
    // A new Unit each time, since its lists are only appended to and its registers belong to one
    // program.
    Unit reading(table, &file_numbers, strings);
    if (!reading.Read(unit, version, offset_size)) {
      *damage = "the line unit at " + Hex(offset) + ": " + reading.damage();
      return false;
    }
    // Stored only after the whole program has run, so files added by kDefineFile are included and
    // a damaged unit has no entry.
    table->unit_files[offset] = reading.files();
  }
  return true;
}

}  // namespace breakpad_symbols
