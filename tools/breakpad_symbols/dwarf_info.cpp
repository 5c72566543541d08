#include "dwarf_info.h"

#include <map>
#include <unordered_map>

#include "byte_reader.h"
#include "dwarf_forms.h"

namespace breakpad_symbols {

namespace {

enum Tag : uint64_t {
  kTagClass = 0x02,
  kTagInlinedSubroutine = 0x1d,
  kTagStructure = 0x13,
  kTagUnion = 0x17,
  kTagCompileUnit = 0x11,
  kTagSubprogram = 0x2e,
  kTagNamespace = 0x39,
  kTagPartialUnit = 0x3c,
};
enum Attribute : uint64_t {
  kAtName = 0x03,
  kAtStmtList = 0x10,
  kAtLowPc = 0x11,
  kAtHighPc = 0x12,
  kAtAbstractOrigin = 0x31,
  kAtSpecification = 0x47,
  kAtRanges = 0x55,
  kAtCallFile = 0x58,
  kAtCallLine = 0x59,
  kAtLinkageName = 0x6e,
  kAtStrOffsetsBase = 0x72,
  kAtAddrBase = 0x73,
  kAtRnglistsBase = 0x74,
  kAtMipsLinkageName = 0x2007,
};
enum UnitType : uint8_t { kUnitCompile = 1, kUnitPartial = 3 };
// An entry nested deeper than this is damage: compilers nest scopes a few dozen levels at most.
constexpr size_t kDeepestNesting = 1024;
// Indirect forms that name another indirect form: one level is all a producer writes.
constexpr int kMostIndirections = 4;

struct AttributeSpec {
  uint64_t name = 0;
  uint64_t form = 0;
  int64_t implicit_const = 0;
};
struct Abbreviation {
  uint64_t tag = 0;
  bool children = false;
  bool wanted = false;  // an entry this reader takes anything from; the others are only passed over
  std::vector<AttributeSpec> attributes;
  // The bytes its attributes take when every form has a fixed size, for the sizes below; -1 else.
  int64_t fixed_size = -1;
  unsigned sized_for_address = 0, sized_for_offset = 0, sized_for_version = 0;
};
// Abbreviation codes are numbered from 1 by every producer: a vector indexed by code, with a map
// for any code past what a vector should hold.
constexpr uint64_t kLargestDenseCode = 1 << 16;
struct AbbreviationTable {
  std::vector<Abbreviation> dense;
  std::unordered_map<uint64_t, Abbreviation> sparse;
  Abbreviation* Find(uint64_t code) {
    if (code < dense.size() && dense[code].tag != 0) return &dense[code];
    const auto found = sparse.find(code);
    return found == sparse.end() ? nullptr : &found->second;
  }
};

// The size of a value of `form` when it has a fixed one; -1 else.
int64_t FixedSize(uint64_t form, unsigned address_size, unsigned offset_size, unsigned version);

// A value as read: a number (an address, a constant, an offset, an index) or a string.
struct Value {
  uint64_t form = 0;
  uint64_t number = 0;
  std::string_view text;
  bool is_text = false;
};

// The entries that names are made from: functions and the scopes that qualify them.
struct NamedEntry {
  uint64_t tag = 0;
  uint64_t parent = 0;  // the enclosing entry's offset; 0 at a unit's top
  uint64_t declaration = 0;
  uint64_t abstract_origin = 0;
  std::string_view name;
  std::string_view linkage_name;
};

class Reader {
 public:
  Reader(const DwarfSections& sections, const LineTable& lines, DebugInfo* info)
      : sections_(sections), lines_(lines), info_(info) {}

  bool Read(std::string* damage) {
    ByteReader reader(sections_.info);
    while (!reader.at_end()) {
      const size_t offset = reader.position();
      uint64_t length = reader.U32();
      offset_size_ = 4;
      if (length == 0xFFFFFFFF) {
        length = reader.U64();
        offset_size_ = 8;
      }
      if (!reader.ok() || length > reader.remaining()) {
        *damage = "the compile unit at " + Hex(offset) + " runs past the section's end";
        return false;
      }
      const size_t header = reader.position();
      ByteReader unit(reader.Bytes(static_cast<size_t>(length)));
      unit_base_ = offset;
      unit_header_ = header - offset;
      if (!ReadUnit(unit)) {
        *damage = "the compile unit at " + Hex(offset) + ": " + damage_;
        return false;
      }
    }
    Resolve();
    return true;
  }

 private:
  static std::string Hex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
      text.insert(text.begin(), kDigits[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    return "0x" + text;
  }

  bool Damaged(const char* what) {
    damage_ = what;
    return false;
  }

  AbbreviationTable* Abbreviations(uint64_t offset) {
    const auto known = abbreviations_.find(offset);
    if (known != abbreviations_.end()) return &known->second;
    if (offset >= sections_.abbrev.size()) return nullptr;
    ByteReader reader(sections_.abbrev);
    reader.Seek(static_cast<size_t>(offset));
    AbbreviationTable table;
    for (;;) {
      const uint64_t code = reader.Uleb();
      if (!reader.ok()) return nullptr;
      if (code == 0) break;
      Abbreviation abbreviation;
      abbreviation.tag = reader.Uleb();
      abbreviation.children = reader.U8() != 0;
      for (;;) {
        AttributeSpec attribute;
        attribute.name = reader.Uleb();
        attribute.form = reader.Uleb();
        if (attribute.form == kFormImplicitConst) attribute.implicit_const = reader.Sleb();
        if (!reader.ok()) return nullptr;
        if (attribute.name == 0 && attribute.form == 0) break;
        abbreviation.attributes.push_back(attribute);
      }
      const uint64_t tag = abbreviation.tag;
      abbreviation.wanted = tag == kTagCompileUnit || tag == kTagPartialUnit || tag == kTagSubprogram ||
                            tag == kTagInlinedSubroutine || tag == kTagNamespace || tag == kTagClass ||
                            tag == kTagStructure || tag == kTagUnion;
      if (tag == 0) return nullptr;  // no entry has tag 0: damage
      if (code < kLargestDenseCode) {
        if (table.dense.size() <= code) table.dense.resize(static_cast<size_t>(code) + 1);
        table.dense[static_cast<size_t>(code)] = std::move(abbreviation);
      } else {
        table.sparse[code] = std::move(abbreviation);
      }
    }
    return &abbreviations_.emplace(offset, std::move(table)).first->second;
  }

  // Reads one attribute's value of `form`; false for a form this reader does not know.
  bool ReadValue(ByteReader& unit, uint64_t form, int64_t implicit_const, Value* value, int depth = 0) {
    value->form = form;
    value->is_text = false;
    value->number = 0;
    switch (form) {
      case kFormAddr: value->number = unit.Unsigned(address_size_); break;
      case kFormData1: case kFormRef1: case kFormFlag: case kFormStrx1: case kFormAddrx1: value->number = unit.U8(); break;
      case kFormData2: case kFormRef2: case kFormStrx2: case kFormAddrx2: value->number = unit.U16(); break;
      case kFormStrx3: case kFormAddrx3: value->number = unit.Unsigned(3); break;
      case kFormData4: case kFormRef4: case kFormRefSup4: case kFormStrx4: case kFormAddrx4: value->number = unit.U32(); break;
      case kFormData8: case kFormRef8: case kFormRefSig8: case kFormRefSup8: value->number = unit.U64(); break;
      case kFormData16: unit.Skip(16); break;
      case kFormSdata: value->number = static_cast<uint64_t>(unit.Sleb()); break;
      case kFormUdata: case kFormRefUdata: case kFormStrx: case kFormAddrx: case kFormLoclistx: case kFormRnglistx: case kFormGnuAddrIndex:
      case kFormGnuStrIndex:
        value->number = unit.Uleb();
        break;
      case kFormRefAddr: value->number = unit.Unsigned(version_ <= 2 ? address_size_ : offset_size_); break;
      case kFormStrp: case kFormLineStrp: case kFormSecOffset: case kFormStrpSup: case kFormGnuRefAlt: case kFormGnuStrpAlt:
        value->number = unit.Unsigned(offset_size_);
        break;
      case kFormString:
        value->text = unit.CString();
        value->is_text = true;
        break;
      case kFormBlock1: unit.Skip(unit.U8()); break;
      case kFormBlock2: unit.Skip(unit.U16()); break;
      case kFormBlock4: unit.Skip(unit.U32()); break;
      case kFormBlock: case kFormExprloc: unit.Skip(static_cast<size_t>(unit.Uleb())); break;
      case kFormFlagPresent: value->number = 1; break;
      case kFormImplicitConst: value->number = static_cast<uint64_t>(implicit_const); break;
      case kFormIndirect: {
        const uint64_t actual = unit.Uleb();
        if (!unit.ok() || depth >= kMostIndirections || actual == kFormImplicitConst) return false;
        return ReadValue(unit, actual, 0, value, depth + 1);
      }
      default:
        return false;
    }
    return unit.ok();
  }

  static std::string_view StringAt(std::string_view section, uint64_t offset) {
    if (offset >= section.size()) return {};
    ByteReader reader(section);
    reader.Seek(static_cast<size_t>(offset));
    const std::string_view text = reader.CString();
    return reader.ok() ? text : std::string_view();
  }

  std::string_view Text(const Value& value) const {
    if (value.is_text) return value.text;
    switch (value.form) {
      case kFormStrp: return StringAt(sections_.str, value.number);
      case kFormLineStrp: return StringAt(sections_.line_str, value.number);
      case kFormStrx: case kFormStrx1: case kFormStrx2: case kFormStrx3: case kFormStrx4: case kFormGnuStrIndex: {
        ByteReader offsets(sections_.str_offsets);
        if (value.number > sections_.str_offsets.size() / offset_size_) return {};
        offsets.Seek(static_cast<size_t>(str_offsets_base_ + value.number * offset_size_));
        const uint64_t offset = offsets.Unsigned(offset_size_);
        return offsets.ok() ? StringAt(sections_.str, offset) : std::string_view();
      }
      default: return {};  // a supplementary file's string: not at hand
    }
  }

  bool Address(const Value& value, uint64_t* address) const {
    switch (value.form) {
      case kFormAddr: *address = value.number; return true;
      case kFormAddrx: case kFormAddrx1: case kFormAddrx2: case kFormAddrx3: case kFormAddrx4: case kFormGnuAddrIndex: {
        if (value.number > sections_.addr.size() / address_size_) return false;
        ByteReader addresses(sections_.addr);
        addresses.Seek(static_cast<size_t>(addr_base_ + value.number * address_size_));
        *address = addresses.Unsigned(address_size_);
        return addresses.ok();
      }
      default: return false;
    }
  }

  // A reference as an offset in .debug_info; 0 when it points elsewhere (a type unit, another file).
  uint64_t Reference(const Value& value) const {
    switch (value.form) {
      case kFormRef1: case kFormRef2: case kFormRef4: case kFormRef8: case kFormRefUdata: return unit_base_ + value.number;
      case kFormRefAddr: return value.number;
      default: return 0;
    }
  }

  // The ranges of DW_AT_ranges: .debug_ranges for DWARF 2 to 4, .debug_rnglists for 5.
  bool Ranges(const Value& value, std::vector<AddressRange>* ranges) const {
    if (version_ < 5) {
      if (value.number >= sections_.ranges.size()) return false;
      ByteReader list(sections_.ranges);
      list.Seek(static_cast<size_t>(value.number));
      uint64_t base = unit_low_pc_;
      const uint64_t all_ones = address_size_ >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * address_size_)) - 1;
      while (list.ok()) {
        const uint64_t begin = list.Unsigned(address_size_);
        const uint64_t end = list.Unsigned(address_size_);
        if (!list.ok()) return false;
        if (begin == 0 && end == 0) return true;
        if (begin == all_ones) {
          base = end;
        } else if (end > begin) {
          ranges->push_back({base + begin, base + end});
        }
      }
      return false;
    }
    uint64_t offset = value.number;
    if (value.form == kFormRnglistx) {
      if (value.number > sections_.rnglists.size() / offset_size_) return false;
      ByteReader table(sections_.rnglists);
      table.Seek(static_cast<size_t>(rnglists_base_ + value.number * offset_size_));
      offset = rnglists_base_ + table.Unsigned(offset_size_);
      if (!table.ok()) return false;
    }
    if (offset >= sections_.rnglists.size()) return false;
    ByteReader list(sections_.rnglists);
    list.Seek(static_cast<size_t>(offset));
    uint64_t base = unit_low_pc_;
    while (list.ok()) {
      const uint8_t kind = list.U8();
      uint64_t begin = 0;
      uint64_t end = 0;
      Value index;
      index.form = kFormAddrx;
      switch (kind) {
        case 0: return list.ok();  // the list's end
        case 1:                    // a base address from .debug_addr
          index.number = list.Uleb();
          if (!Address(index, &base)) return false;
          continue;
        case 2:  // start and end from .debug_addr
          index.number = list.Uleb();
          if (!Address(index, &begin)) return false;
          index.number = list.Uleb();
          if (!Address(index, &end)) return false;
          break;
        case 3:  // start from .debug_addr, and a length
          index.number = list.Uleb();
          if (!Address(index, &begin)) return false;
          end = begin + list.Uleb();
          break;
        case 4:  // offsets from the base
          begin = base + list.Uleb();
          end = base + list.Uleb();
          break;
        case 5:
          base = list.Unsigned(address_size_);
          continue;
        case 6:
          begin = list.Unsigned(address_size_);
          end = list.Unsigned(address_size_);
          break;
        case 7:
          begin = list.Unsigned(address_size_);
          end = begin + list.Uleb();
          break;
        default:
          return false;
      }
      if (list.ok() && end > begin) ranges->push_back({begin, end});
    }
    return false;
  }

  // One entry's attributes that matter here, as read.
  struct Entry {
    uint64_t offset = 0;
    uint64_t tag = 0;
    bool has_name = false, has_linkage = false, has_low = false, has_high = false, has_ranges = false;
    Value name, linkage, low, high, ranges;
    uint64_t declaration = 0, abstract_origin = 0, call_file = 0, call_line = 0;
    bool has_call_file = false;
  };

  // The code of an entry with low/high or ranges; false when it has none (or its ranges are damaged).
  bool CodeOf(const Entry& entry, std::vector<AddressRange>* ranges) const {
    if (entry.has_ranges) return Ranges(entry.ranges, ranges) && !ranges->empty();
    if (!entry.has_low || !entry.has_high) return false;
    uint64_t begin = 0;
    if (!Address(entry.low, &begin)) return false;
    uint64_t end = 0;
    if (entry.high.form == kFormAddr || entry.high.form == kFormAddrx || (entry.high.form >= kFormAddrx1 && entry.high.form <= kFormAddrx4)) {
      if (!Address(entry.high, &end)) return false;
    } else {
      end = begin + entry.high.number;
    }
    if (end <= begin || begin == 0) return false;  // address 0: code the linker dropped
    ranges->push_back({begin, end});
    return true;
  }

  bool ReadUnit(ByteReader& unit) {
    version_ = unit.U16();
    if (!unit.ok()) return Damaged("a header cut short");
    if (version_ < 2 || version_ > 5) return true;  // a layout this reader does not know: passed over
    uint64_t abbrev_offset = 0;
    if (version_ >= 5) {
      const uint8_t type = unit.U8();
      address_size_ = unit.U8();
      abbrev_offset = unit.Unsigned(offset_size_);
      if (type != kUnitCompile && type != kUnitPartial) return true;  // type and split units hold no code here
    } else {
      abbrev_offset = unit.Unsigned(offset_size_);
      address_size_ = unit.U8();
    }
    if (!unit.ok() || address_size_ == 0 || address_size_ > 8) return Damaged("a damaged header");
    AbbreviationTable* table = Abbreviations(abbrev_offset);
    if (!table) return Damaged("a damaged abbreviation table");
    str_offsets_base_ = addr_base_ = rnglists_base_ = 0;
    unit_low_pc_ = 0;
    const std::vector<uint32_t>* files = nullptr;

    // Each open entry: its offset, tag, and the inline depth inside it (-1 outside any function).
    struct Open {
      uint64_t offset;
      uint64_t tag;
      int inline_depth;
    };
    std::vector<Open> open;
    bool first = true;
    while (!unit.at_end()) {
      const uint64_t offset = unit_base_ + unit_header_ + unit.position();
      const uint64_t code = unit.Uleb();
      if (!unit.ok()) return Damaged("an entry cut short");
      if (code == 0) {
        if (!open.empty()) open.pop_back();
        continue;
      }
      Abbreviation* abbreviation = table->Find(code);
      if (!abbreviation) return Damaged("an entry of an unknown abbreviation");
      if (!abbreviation->wanted && !first) {
        // Most entries (types, variables, parameters): passed over, in one step where their size is fixed.
        if (abbreviation->sized_for_address != address_size_ || abbreviation->sized_for_offset != offset_size_ ||
            abbreviation->sized_for_version != version_) {
          abbreviation->fixed_size = 0;
          for (const AttributeSpec& attribute : abbreviation->attributes) {
            const int64_t size = FixedSize(attribute.form, address_size_, offset_size_, version_);
            if (size < 0) {
              abbreviation->fixed_size = -1;
              break;
            }
            abbreviation->fixed_size += size;
          }
          abbreviation->sized_for_address = address_size_;
          abbreviation->sized_for_offset = offset_size_;
          abbreviation->sized_for_version = version_;
        }
        if (abbreviation->fixed_size >= 0) {
          if (!unit.Skip(static_cast<size_t>(abbreviation->fixed_size))) return Damaged("an entry cut short");
        } else {
          for (const AttributeSpec& attribute : abbreviation->attributes) {
            Value value;
            if (!ReadValue(unit, attribute.form, attribute.implicit_const, &value)) return Damaged("an attribute of a form this reader does not know, or cut short");
          }
        }
        if (abbreviation->children) {
          if (open.size() >= kDeepestNesting) return Damaged("entries nested too deep");
          open.push_back({offset, abbreviation->tag, open.empty() ? -1 : open.back().inline_depth});
        }
        continue;
      }
      Entry entry;
      entry.offset = offset;
      entry.tag = abbreviation->tag;
      for (const AttributeSpec& attribute : abbreviation->attributes) {
        Value value;
        if (!ReadValue(unit, attribute.form, attribute.implicit_const, &value)) return Damaged("an attribute of a form this reader does not know, or cut short");
        switch (attribute.name) {
          case kAtName: entry.name = value; entry.has_name = true; break;
          case kAtLinkageName: case kAtMipsLinkageName: entry.linkage = value; entry.has_linkage = true; break;
          case kAtLowPc: entry.low = value; entry.has_low = true; break;
          case kAtHighPc: entry.high = value; entry.has_high = true; break;
          case kAtRanges: entry.ranges = value; entry.has_ranges = true; break;
          case kAtSpecification: entry.declaration = Reference(value); break;
          case kAtAbstractOrigin: entry.abstract_origin = Reference(value); break;
          case kAtCallFile: entry.call_file = value.number; entry.has_call_file = true; break;
          case kAtCallLine: entry.call_line = value.number; break;
          case kAtStmtList: if (first) stmt_list_ = value.number; break;
          case kAtStrOffsetsBase: if (first) str_offsets_base_ = value.number; break;
          case kAtAddrBase: if (first) addr_base_ = value.number; break;
          case kAtRnglistsBase: if (first) rnglists_base_ = value.number; break;
          default: break;
        }
      }
      const int outer_depth = open.empty() ? -1 : open.back().inline_depth;
      int depth = outer_depth;
      if (first) {
        first = false;
        if (entry.tag != kTagCompileUnit && entry.tag != kTagPartialUnit) return Damaged("a unit that starts with no unit entry");
        if (entry.has_low) Address(entry.low, &unit_low_pc_);
        const auto known = lines_.unit_files.find(stmt_list_);
        if (known != lines_.unit_files.end()) files = &known->second;
      } else if (entry.tag == kTagSubprogram) {
        std::vector<AddressRange> ranges;
        if (CodeOf(entry, &ranges)) {
          info_->functions.push_back({std::move(ranges), std::string()});
          function_entries_.push_back(entry.offset);
          depth = 0;
        }
      } else if (entry.tag == kTagInlinedSubroutine && outer_depth >= 0) {
        std::vector<AddressRange> ranges;
        // A call file 0 names no file before DWARF 5, where files are counted from 1.
        const bool file_known = entry.has_call_file && files && entry.call_file < files->size() &&
                                (version_ >= 5 || entry.call_file > 0);
        if (entry.abstract_origin != 0 && file_known && CodeOf(entry, &ranges)) {
          InlinedCall call;
          call.depth = static_cast<uint32_t>(outer_depth);
          call.call_file = (*files)[static_cast<size_t>(entry.call_file)];
          call.call_line = static_cast<uint32_t>(entry.call_line);
          call.ranges = std::move(ranges);
          info_->inlines.push_back(std::move(call));
          inline_origins_.push_back(entry.abstract_origin);
        }
        depth = outer_depth + 1;
      }
      if (entry.tag == kTagSubprogram || entry.tag == kTagNamespace || entry.tag == kTagClass ||
          entry.tag == kTagStructure || entry.tag == kTagUnion) {
        NamedEntry named;
        named.tag = entry.tag;
        named.parent = open.empty() ? 0 : open.back().offset;
        named.declaration = entry.declaration;
        named.abstract_origin = entry.abstract_origin;
        if (entry.has_name) named.name = Text(entry.name);
        if (entry.has_linkage) named.linkage_name = Text(entry.linkage);
        named_[entry.offset] = named;
      }
      if (abbreviation->children) {
        if (open.size() >= kDeepestNesting) return Damaged("entries nested too deep");
        open.push_back({entry.offset, entry.tag, depth});
      }
    }
    return true;
  }

  // The name of the function entry at `offset`: its linkage name, else its name qualified by its
  // scopes, through the declaration it specifies or the abstract instance it comes from.
  std::string NameOf(uint64_t offset) const {
    constexpr int kMostHops = 16;  // a chain longer than this loops
    const NamedEntry* named = nullptr;
    for (int hop = 0; hop < kMostHops && offset != 0; ++hop) {
      const auto found = named_.find(offset);
      if (found == named_.end()) break;
      const NamedEntry& entry = found->second;
      if (!entry.linkage_name.empty()) return std::string(entry.linkage_name);
      if (!entry.name.empty()) named = &entry;
      offset = entry.declaration != 0 ? entry.declaration : entry.abstract_origin;
    }
    if (!named) return std::string();
    std::string name(named->name);
    uint64_t parent = named->parent;
    for (int level = 0; parent != 0 && level < kMostHops; ++level) {
      const auto scope = named_.find(parent);
      if (scope == named_.end() || scope->second.tag == kTagSubprogram) break;
      name = std::string(scope->second.name.empty() ? "(anonymous namespace)" : scope->second.name) + "::" + name;
      parent = scope->second.parent;
    }
    return name;
  }

  void Resolve() {
    for (size_t i = 0; i < info_->functions.size(); ++i) info_->functions[i].name = NameOf(function_entries_[i]);
    std::map<std::string, uint32_t> numbers;
    for (size_t i = 0; i < info_->inlines.size(); ++i) {
      std::string name = NameOf(inline_origins_[i]);
      if (name.empty()) name = "<name omitted>";
      const auto [at, added] = numbers.emplace(name, static_cast<uint32_t>(info_->origins.size()));
      if (added) info_->origins.push_back(name);
      info_->inlines[i].origin = at->second;
    }
  }

  const DwarfSections& sections_;
  const LineTable& lines_;
  DebugInfo* info_;
  std::string damage_;
  std::map<uint64_t, AbbreviationTable> abbreviations_;
  std::unordered_map<uint64_t, NamedEntry> named_;
  std::vector<uint64_t> function_entries_;  // the entry of each of info_->functions
  std::vector<uint64_t> inline_origins_;    // the abstract origin of each of info_->inlines
  uint64_t unit_base_ = 0;
  size_t unit_header_ = 0;
  unsigned offset_size_ = 4;
  unsigned version_ = 4;
  unsigned address_size_ = 8;
  uint64_t str_offsets_base_ = 0, addr_base_ = 0, rnglists_base_ = 0, stmt_list_ = 0;
  uint64_t unit_low_pc_ = 0;
};

int64_t FixedSize(uint64_t form, unsigned address_size, unsigned offset_size, unsigned version) {
  switch (form) {
    case kFormAddr: return address_size;
    case kFormData1: case kFormRef1: case kFormFlag: case kFormStrx1: case kFormAddrx1: return 1;
    case kFormData2: case kFormRef2: case kFormStrx2: case kFormAddrx2: return 2;
    case kFormStrx3: case kFormAddrx3: return 3;
    case kFormData4: case kFormRef4: case kFormRefSup4: case kFormStrx4: case kFormAddrx4: return 4;
    case kFormData8: case kFormRef8: case kFormRefSig8: case kFormRefSup8: return 8;
    case kFormData16: return 16;
    case kFormStrp: case kFormLineStrp: case kFormSecOffset: case kFormStrpSup: case kFormGnuRefAlt: case kFormGnuStrpAlt: return offset_size;
    case kFormRefAddr: return version <= 2 ? address_size : offset_size;
    case kFormFlagPresent: case kFormImplicitConst: return 0;
    default: return -1;
  }
}

}  // namespace

bool ReadDebugInfo(const DwarfSections& sections, const LineTable& lines, DebugInfo* info, std::string* damage) {
  Reader reader(sections, lines, info);
  return reader.Read(damage);
}

}  // namespace breakpad_symbols
