// The Breakpad symbol file converter: its debug id, its reading of x64 unwind codes, of DWARF line
// tables and of PE images made here, and the files it writes for the shipped programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dwarf_lines.h"
#include "pe_builder.h"
#include "pe_file.h"
#include "symbol_file.h"
#include "test_files.h"
#include "unwind_cfi.h"

namespace {

using breakpad_symbols::CfiRow;
using breakpad_symbols::CodeViewRecord;
using breakpad_symbols::PeFile;
using breakpad_symbols::RuntimeFunction;
using pe_builder::Put;

const uint8_t kGuid[16] = {0x8C, 0x38, 0x1E, 0x84, 0x00, 0x0F, 0xF1, 0x49,
                           0x77, 0x53, 0x18, 0x56, 0x02, 0x9E, 0xE6, 0xD7};

// As minidump_stackwalk prints it for a module with this record (and sentry-cli as
// 841e388c-0f00-49f1-7753-1856029ee6d7-<age>).
TEST(DebugIdTest, IsTheGuidsFieldsThenTheAgeInUpperCaseHex) {
  struct Case {
    uint32_t age;
    const char* id;
  };
  for (const Case& c : {Case{1, "841E388C0F0049F177531856029EE6D71"}, Case{0x2A, "841E388C0F0049F177531856029EE6D72A"},
                        Case{0, "841E388C0F0049F177531856029EE6D70"}}) {
    CodeViewRecord record;
    std::copy(std::begin(kGuid), std::end(kGuid), record.guid);
    record.age = c.age;
    EXPECT_EQ(breakpad_symbols::DebugId(record), c.id) << c.age;
  }
}

TEST(DebugIdTest, PdbFileNameDropsTheFolderOfEitherSlash) {
  for (const char* name : {"bootstrapper.pdb", "C:\\build\\bin\\bootstrapper.pdb", "/work/build/bin/bootstrapper.pdb"}) {
    CodeViewRecord record;
    record.pdb_name = name;
    EXPECT_EQ(breakpad_symbols::PdbFileName(record), "bootstrapper.pdb") << name;
  }
}

// An image with one function at 0x1000 (in .text) whose unwind information holds `codes` (each
// {prolog offset, op | info << 4, operand slots...} as 16-bit slots), and the rows made from it.
struct UnwindCase {
  const char* name;
  uint8_t frame;  // FrameRegister | FrameOffset << 4
  std::vector<uint16_t> slots;
  bool readable;
  std::vector<std::string> rows;  // "<offset from the function's start>: <rules>"
};

void PrintTo(const UnwindCase& c, std::ostream* out) { *out << c.name; }

std::string UnwindInfo(uint8_t flags, uint8_t frame, const std::vector<uint16_t>& slots) {
  std::string info;
  Put(&info, 1 | flags << 3, 1);
  Put(&info, 0x20, 1);
  Put(&info, slots.size(), 1);
  Put(&info, frame, 1);
  for (uint16_t slot : slots) Put(&info, slot, 2);
  if (slots.size() % 2) Put(&info, 0, 2);
  return info;
}

uint16_t Code(uint8_t offset, uint8_t op, uint8_t info) { return static_cast<uint16_t>(offset | (op | info << 4) << 8); }

std::vector<std::string> Rows(const PeFile& image, const RuntimeFunction& function, bool* readable) {
  std::vector<CfiRow> rows;
  *readable = breakpad_symbols::UnwindRows(image, function, &rows);
  std::vector<std::string> text;
  for (const CfiRow& row : rows) text.push_back(std::to_string(row.rva - function.begin) + ": " + row.rules);
  return text;
}

class UnwindRowsTest : public testing::TestWithParam<UnwindCase> {};

TEST_P(UnwindRowsTest, GivesTheRulesAfterEachPrologStep) {
  const UnwindCase& c = GetParam();
  pe_builder::Image builder;
  builder.AddSection(".text", std::string(0x100, '\xCC'), pe_builder::kCode);
  const uint32_t xdata = builder.AddSection(".xdata", UnwindInfo(0, c.frame, c.slots), pe_builder::kData);
  std::string pdata;
  Put(&pdata, 0x1000, 4);
  Put(&pdata, 0x1080, 4);
  Put(&pdata, xdata, 4);
  const uint32_t table = builder.AddSection(".pdata", pdata, pe_builder::kData);
  builder.SetDirectory(3, table, 12);
  PeFile image;
  std::string error;
  ASSERT_TRUE(image.Parse(builder.Build(), &error)) << error;
  ASSERT_EQ(image.RuntimeFunctions().size(), 1u);
  bool readable = false;
  const std::vector<std::string> rows = Rows(image, image.RuntimeFunctions()[0], &readable);
  EXPECT_EQ(readable, c.readable);
  EXPECT_EQ(rows, c.rows);
}

constexpr uint8_t kPush = 0, kAllocLarge = 1, kAllocSmall = 2, kSetFrame = 3, kSave = 4, kSaveFar = 5, kSaveXmm = 8,
                  kMachineFrame = 10;
constexpr uint8_t kRbx = 3, kRbp = 5, kRsi = 6, kRdi = 7, kR12 = 12;

// Slots are listed as the image holds them: the last prolog step first.
INSTANTIATE_TEST_SUITE_P(
    Prologs, UnwindRowsTest,
    testing::Values(
        UnwindCase{"Leaf", 0, {}, true, {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^"}},
        // push rbx (1 byte); sub rsp, 0x20 (4 bytes)
        UnwindCase{"PushAndSmallAllocation", 0, {Code(5, kAllocSmall, 3), Code(1, kPush, kRbx)}, true,
                   {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^", "1: .cfa: $rsp 16 + $rbx: .cfa 16 - ^", "5: .cfa: $rsp 48 +"}},
        // push r12; push rdi; sub rsp, 0x1000 (large, in 8-byte units); sub rsp, 0x20000 (large, in bytes)
        UnwindCase{"LargeAllocations", 0,
                   {Code(16, kAllocLarge, 1), 0x0000, 0x0002, Code(9, kAllocLarge, 0), 0x200, Code(3, kPush, kRdi),
                    Code(2, kPush, kR12)},
                   true,
                   {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^", "2: .cfa: $rsp 16 + $r12: .cfa 16 - ^",
                    "3: .cfa: $rsp 24 + $rdi: .cfa 24 - ^", "9: .cfa: $rsp 4120 +", "16: .cfa: $rsp 135192 +"}},
        // push rbp; sub rsp, 0x40; lea rbp, [rsp+0x20] (frame offset 2 * 16): the CFA from rbp after it
        UnwindCase{"FramePointer", kRbp | 2 << 4, {Code(10, kSetFrame, 0), Code(5, kAllocSmall, 7), Code(1, kPush, kRbp)},
                   true,
                   {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^", "1: .cfa: $rsp 16 + $rbp: .cfa 16 - ^", "5: .cfa: $rsp 80 +",
                    "10: .cfa: $rbp 48 +"}},
        // sub rsp, 0x28; mov [rsp+0x20], rsi; mov [rsp+0x30], rbx (far form): saves in the allocated area
        UnwindCase{"SavesByMove", 0,
                   {Code(14, kSaveFar, kRbx), 0x30, 0x0, Code(9, kSave, kRsi), 4, Code(4, kAllocSmall, 4)},
                   true,
                   {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^", "4: .cfa: $rsp 48 +", "9: $rsi: .cfa 16 - ^",
                    "14: $rbx: .cfa 0 - ^"}},
        // sub rsp, 0x20; mov [rsp+0x108], rsi... ; sub rsp, 0x100: a save's offset counts from the
        // stack pointer after the whole prolog, not from where it stood at the save
        UnwindCase{"SaveBeforeTheLastAllocation", 0,
                   {Code(16, kAllocLarge, 0), 0x20, Code(9, kSave, kRsi), 0x21, Code(4, kAllocSmall, 3)}, true,
                   {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^", "4: .cfa: $rsp 40 +", "9: $rsi: .cfa 32 - ^",
                    "16: .cfa: $rsp 296 +"}},
        // push rbx; sub rsp 0x30; movaps [rsp+0x20], xmm6: the XMM save changes no rule here
        UnwindCase{"XmmSaveIgnored", 0, {Code(9, kSaveXmm, 6), 2, Code(5, kAllocSmall, 5), Code(1, kPush, kRbx)}, true,
                   {"0: .cfa: $rsp 8 + .ra: .cfa 8 - ^", "1: .cfa: $rsp 16 + $rbx: .cfa 16 - ^", "5: .cfa: $rsp 64 +"}},
        UnwindCase{"MachineFrameRefused", 0, {Code(0, kMachineFrame, 0)}, false, {}},
        UnwindCase{"TruncatedOperandRefused", 0, {Code(4, kSave, kRsi)}, false, {}},
        // A step past the function's end is damage, not a rule
        UnwindCase{"StepPastTheEndRefused", 0, {Code(0xF0, kPush, kRbx)}, false, {}}),
    [](const testing::TestParamInfo<UnwindCase>& info) { return std::string(info.param.name); });

TEST(UnwindRowsTest, AChainedPartStartsWhereItsParentsPrologEnded) {
  pe_builder::Image builder;
  builder.AddSection(".text", std::string(0x200, '\xCC'), pe_builder::kCode);
  const uint32_t xdata = builder.NextAddress();
  // The parent's information (push rbx; sub rsp, 0x20), then the chained part's: no codes, and a
  // copy of the parent's function entry.
  std::string info = UnwindInfo(0, 0, {Code(5, kAllocSmall, 3), Code(1, kPush, kRbx)});
  const uint32_t chained = xdata + static_cast<uint32_t>(info.size());
  info += UnwindInfo(0x4, 0, {});
  Put(&info, 0x1000, 4);
  Put(&info, 0x1080, 4);
  Put(&info, xdata, 4);
  builder.AddSection(".xdata", info, pe_builder::kData);
  PeFile image;
  std::string error;
  ASSERT_TRUE(image.Parse(builder.Build(), &error)) << error;
  bool readable = false;
  EXPECT_EQ(Rows(image, RuntimeFunction{0x1100, 0x1140, chained}, &readable),
            std::vector<std::string>{"0: .cfa: $rsp 48 + .ra: .cfa 8 - ^ $rbx: .cfa 16 - ^"});
  EXPECT_TRUE(readable);
}

// A DWARF 4 line program: one unit, two files in one folder.
std::string LineUnit(const std::string& program, uint16_t version = 4) {
  std::string header;
  Put(&header, 1, 1);                       // minimum instruction length
  if (version >= 4) Put(&header, 1, 1);     // maximum operations per instruction
  Put(&header, 1, 1);                       // default is_stmt
  Put(&header, static_cast<uint8_t>(-5), 1);  // line base
  Put(&header, 14, 1);                      // line range
  Put(&header, 13, 1);                      // opcode base
  for (uint8_t count : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) Put(&header, count, 1);
  header += std::string("/src/launcher") + '\0' + '\0';
  header += std::string("main.cpp") + '\0' + pe_builder::Uleb(1) + pe_builder::Uleb(0) + pe_builder::Uleb(0);
  header += std::string("/abs/other.h") + '\0' + pe_builder::Uleb(0) + pe_builder::Uleb(0) + pe_builder::Uleb(0);
  header.push_back('\0');
  std::string unit;
  Put(&unit, version, 2);
  Put(&unit, header.size(), 4);
  unit += header + program;
  std::string out;
  Put(&out, unit.size(), 4);
  return out + unit;
}

std::string SetAddress(uint64_t address) {
  std::string op;
  Put(&op, 0, 1);
  op += pe_builder::Uleb(9);
  Put(&op, 2, 1);
  Put(&op, address, 8);
  return op;
}

std::string EndSequence() { return std::string("\0\x01\x01", 3); }

// Special opcode for an advance of `address` bytes and `line` lines (line base -5, range 14, base
// 13): lines -5 to 8, and at most 17 bytes.
std::string Special(unsigned address, int line) { return std::string(1, static_cast<char>((line + 5) + 14 * address + 13)); }

TEST(LineTableTest, ReadsRowsAndFilesOfADwarf4Unit) {
  std::string program = SetAddress(0x140001000);
  program += '\x03' + pe_builder::Sleb(9);  // line 10
  program += '\x01';                        // copy: 0x1000 line 10
  program += Special(4, 2);                 // 0x1004 line 12
  program += '\x04' + pe_builder::Uleb(2);  // file 2
  program += Special(6, -3);                // 0x100a line 9 of other.h
  program += '\x02' + pe_builder::Uleb(0x16);  // advance to 0x1020
  program += EndSequence();
  breakpad_symbols::LineTable table;
  ASSERT_TRUE(breakpad_symbols::ReadLineTable(LineUnit(program), &table));
  EXPECT_EQ(table.files, (std::vector<std::string>{"/src/launcher/main.cpp", "/abs/other.h"}));
  ASSERT_EQ(table.rows.size(), 3u);
  const struct {
    uint64_t address, end;
    uint32_t line, file;
  } expected[] = {{0x140001000, 0x140001004, 10, 0}, {0x140001004, 0x14000100a, 12, 0}, {0x14000100a, 0x140001020, 9, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table.rows[i].address, expected[i].address) << i;
    EXPECT_EQ(table.rows[i].end, expected[i].end) << i;
    EXPECT_EQ(table.rows[i].line, expected[i].line) << i;
    EXPECT_EQ(table.rows[i].file, expected[i].file) << i;
  }
}

TEST(LineTableTest, PassesOverUnitsOfOtherVersionsAndStopsAtDamage) {
  std::string program = SetAddress(0x140001000) + '\x01' + '\x02' + pe_builder::Uleb(8) + EndSequence();
  std::string dwarf6 = LineUnit(program);
  dwarf6[4] = 6;  // the version field: a header this reader does not know
  breakpad_symbols::LineTable table;
  EXPECT_TRUE(breakpad_symbols::ReadLineTable(dwarf6 + LineUnit(program, 3), &table));
  EXPECT_EQ(table.rows.size(), 1u);  // the DWARF 3 unit's
  std::string cut = LineUnit(program);
  cut.resize(cut.size() - 3);  // its length now runs past the section's end
  breakpad_symbols::LineTable damaged;
  EXPECT_FALSE(breakpad_symbols::ReadLineTable(LineUnit(program) + cut, &damaged));
  EXPECT_EQ(damaged.rows.size(), 1u);  // the first unit's rows stay
}

// A DWARF 5 line program (what the toolchain's runtime units carry): folders and files described
// by entry formats, both counted from 0, a folder relative to the compilation folder; names inline
// (DW_FORM_string) or in .debug_line_str (DW_FORM_line_strp).
std::string LineUnit5(const std::string& program, bool line_strp, std::string* line_str) {
  auto name = [&](const std::string& text) {
    std::string out;
    if (!line_strp) return text + '\0';
    Put(&out, line_str->size(), 4);
    *line_str += text + '\0';
    return out;
  };
  const uint8_t form = line_strp ? 0x1f : 0x08;
  std::string header;
  Put(&header, 1, 1);                         // minimum instruction length
  Put(&header, 1, 1);                         // maximum operations per instruction
  Put(&header, 1, 1);                         // default is_stmt
  Put(&header, static_cast<uint8_t>(-5), 1);  // line base
  Put(&header, 14, 1);                        // line range
  Put(&header, 13, 1);                        // opcode base
  for (uint8_t count : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) Put(&header, count, 1);
  Put(&header, 1, 1);  // folder entries: a path
  header += pe_builder::Uleb(1) + pe_builder::Uleb(form);
  header += pe_builder::Uleb(2) + name("/build") + name("crt");
  Put(&header, 3, 1);  // file entries: a path, a folder index, an MD5 (passed over)
  header += pe_builder::Uleb(1) + pe_builder::Uleb(form) + pe_builder::Uleb(2) + pe_builder::Uleb(0x0b) +
            pe_builder::Uleb(5) + pe_builder::Uleb(0x1e);
  header += pe_builder::Uleb(2);
  header += name("crtexe.c") + std::string(1, '\x01') + std::string(16, '\xAB');
  header += name("/abs/winnt.h") + std::string(1, '\x00') + std::string(16, '\xCD');
  std::string unit;
  Put(&unit, 5, 2);
  Put(&unit, 8, 1);  // address size
  Put(&unit, 0, 1);  // segment selector size
  Put(&unit, header.size(), 4);
  unit += header + program;
  std::string out;
  Put(&out, unit.size(), 4);
  return out + unit;
}

TEST(LineTableTest, ReadsADwarf5UnitWithItsEntryFormats) {
  std::string program = SetAddress(0x140001000);
  program += '\x04' + pe_builder::Uleb(0);   // file 0: the unit's own
  program += '\x03' + pe_builder::Sleb(221);  // line 222
  program += '\x01';
  program += '\x04' + pe_builder::Uleb(1);   // file 1
  program += Special(4, 2);                  // 0x1004 line 224
  program += '\x02' + pe_builder::Uleb(0xC);
  program += EndSequence();
  for (bool line_strp : {false, true}) {
    std::string line_str;
    const std::string section = LineUnit5(program, line_strp, &line_str);
    breakpad_symbols::LineTable table;
    std::string damage;
    ASSERT_TRUE(breakpad_symbols::ReadLineTable(section, breakpad_symbols::LineStrings{{}, line_str}, &table, &damage))
        << damage;
    EXPECT_EQ(table.files, (std::vector<std::string>{"/build/crt/crtexe.c", "/abs/winnt.h"})) << line_strp;
    ASSERT_EQ(table.rows.size(), 2u) << line_strp;
    EXPECT_EQ(table.rows[0].address, 0x140001000u);
    EXPECT_EQ(table.rows[0].line, 222u);
    EXPECT_EQ(table.rows[0].file, 0u);
    EXPECT_EQ(table.rows[1].address, 0x140001004u);
    EXPECT_EQ(table.rows[1].end, 0x140001010u);
    EXPECT_EQ(table.rows[1].line, 224u);
    EXPECT_EQ(table.rows[1].file, 1u);
  }
  // Through the reader without string sections, as the inline names need none.
  std::string unused;
  breakpad_symbols::LineTable table;
  EXPECT_TRUE(breakpad_symbols::ReadLineTable(LineUnit5(program, false, &unused), &table));
  EXPECT_EQ(table.rows.size(), 2u);
}

// The line register is 32 bits wide in every real table: an advance that takes it outside (or
// past a 64-bit number, where the sum itself would overflow) is damage, and the unit is refused.
TEST(LineTableTest, RefusesALineAdvancedOutsideThirtyTwoBits) {
  const struct {
    const char* name;
    std::vector<int64_t> advances;
  } cases[] = {
      {"past the largest 64-bit number", {INT64_MAX, 1}},
      {"the smallest 64-bit number", {INT64_MIN}},
      {"past 32 bits", {int64_t{1} << 32}},
      {"below zero", {-2}},
  };
  for (const auto& c : cases) {
    std::string program = SetAddress(0x140001000);
    for (int64_t advance : c.advances) program += '\x03' + pe_builder::Sleb(advance);
    program += '\x01' + std::string("\x02\x04") + EndSequence();
    breakpad_symbols::LineTable table;
    std::string damage;
    EXPECT_FALSE(breakpad_symbols::ReadLineTable(LineUnit(program), {}, &table, &damage)) << c.name;
    EXPECT_NE(damage.find("line number past 32 bits"), std::string::npos) << c.name << ": " << damage;
  }
  // The largest line itself is read.
  std::string program = SetAddress(0x140001000) + '\x03' + pe_builder::Sleb(0xFFFFFFFE) + '\x01' + '\x02' +
                        pe_builder::Uleb(4) + EndSequence();
  breakpad_symbols::LineTable table;
  ASSERT_TRUE(breakpad_symbols::ReadLineTable(LineUnit(program), &table));
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].line, 0xFFFFFFFFu);
}

// A program and its symbols file as the GCC build makes them: the same CodeView record in both,
// the unwind table in the program, the symbols and the line table in the other.
struct Pair {
  std::string program;
  std::string symbols;
};

Pair MakePair(uint32_t symbols_age = 1) {
  std::string pdata;
  for (uint32_t entry : {0x1000u, 0x1040u, 0u, 0x1040u, 0x1100u, 0u}) Put(&pdata, entry, 4);
  pe_builder::Image program;
  program.AddSection(".text", std::string(0x200, '\xCC'), pe_builder::kCode);
  const uint32_t xdata = program.AddSection(".xdata", UnwindInfo(0, 0, {Code(1, kPush, kRbx)}), pe_builder::kData);
  for (size_t at : {8u, 20u}) {
    for (int i = 0; i < 4; ++i) pdata[at + i] = static_cast<char>((xdata >> (8 * i)) & 0xFF);
  }
  const uint32_t table = program.AddSection(".pdata", pdata, pe_builder::kData);
  program.SetDirectory(3, table, static_cast<uint32_t>(pdata.size()));
  program.AddCodeView(kGuid, 1, "game.pdb");

  pe_builder::Image symbols;
  symbols.AddSection(".text", std::string(0x200, '\0'), pe_builder::kCode);
  symbols.AddSection(".xdata", std::string(8, '\0'), pe_builder::kData);
  symbols.AddSection(".pdata", std::string(24, '\0'), pe_builder::kData);
  symbols.AddCodeView(kGuid, symbols_age, "game.pdb");
  std::string program_lines = SetAddress(pe_builder::kImageBase + 0x1000) + '\x03' + pe_builder::Sleb(4) + '\x01' +
                              '\x02' + pe_builder::Uleb(0x20) + Special(0, 1) + '\x02' + pe_builder::Uleb(0x40) +
                              '\x03' + pe_builder::Sleb(10) + '\x01' +
                              '\x02' + pe_builder::Uleb(0x10) + EndSequence();
  symbols.AddSection(".debug_line", LineUnit(program_lines), pe_builder::kDebugInfo);
  symbols.AddSymbol("_ZN4game5StartEv", 1, 0x0, true);
  symbols.AddSymbol("StartAlias", 1, 0x0, true, false);
  symbols.AddSymbol("wWinMain", 1, 0x40, true);
  symbols.AddSymbol("no_size_here", 1, 0x180, true);
  symbols.AddSymbol("data_symbol", 2, 0x0, false);
  return {program.Build(), symbols.Build()};
}

TEST(SymbolFileTest, WritesModuleFilesFunctionsLinesAndCallFrameInfo) {
  const Pair pair = MakePair();
  PeFile program;
  PeFile symbols;
  std::string error;
  ASSERT_TRUE(program.Parse(pair.program, &error)) << error;
  ASSERT_TRUE(symbols.Parse(pair.symbols, &error)) << error;
  std::string text;
  ASSERT_TRUE(breakpad_symbols::WriteSymbolFile(program, &symbols, "game.exe", &text, &error)) << error;
  EXPECT_EQ(text,
            "MODULE windows x86_64 841E388C0F0049F177531856029EE6D71 game.pdb\n"
            "INFO CODE_ID 5E0F0A0B5000 game.exe\n"
            "FILE 0 /src/launcher/main.cpp\n"
            "FUNC 1000 40 0 game::Start()\n"
            "1000 20 5 0\n"
            "1020 20 6 0\n"
            "FUNC 1040 c0 0 wWinMain\n"
            "1040 20 6 0\n"
            "1060 10 16 0\n"
            "FUNC 1180 80 0 no_size_here\n"
            "PUBLIC 1000 0 game::Start()\n"
            "PUBLIC 1040 0 wWinMain\n"
            "PUBLIC 1180 0 no_size_here\n"
            "STACK CFI INIT 1000 40 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
            "STACK CFI 1001 .cfa: $rsp 16 + $rbx: .cfa 16 - ^\n"
            "STACK CFI INIT 1040 c0 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
            "STACK CFI 1041 .cfa: $rsp 16 + $rbx: .cfa 16 - ^\n");
  EXPECT_EQ(error, "");
}

// Only the FUNC records of a symbol file.
std::string FuncRecords(const std::string& text) {
  std::string funcs;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.rfind("FUNC ", 0) == 0) funcs += line + "\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return funcs;
}

// The functions of a program whose code holds what a MinGW link puts there: a function with an
// unwind entry, one without (a leaf), an import thunk (an untyped symbol beside its __imp_ slot),
// a function with an unwind entry and no symbol (a static function of a stripped library), and
// a label. Each is sized by its unwind entry, or up to the next start the unwind or symbol table
// knows; the label starts nothing.
TEST(SymbolFileTest, SizesEachFunctionByTheUnwindTableAndNeverPastTheNextStart) {
  std::string pdata;
  pe_builder::Image program;
  program.AddSection(".text", std::string(0x200, '\xCC'), pe_builder::kCode);
  const uint32_t xdata = program.AddSection(".xdata", UnwindInfo(0, 0, {}), pe_builder::kData);
  for (uint32_t entry : {0x1000u, 0x1040u, xdata, 0x1110u, 0x1150u, xdata, 0x1160u, 0x11A0u, xdata}) Put(&pdata, entry, 4);
  const uint32_t table = program.AddSection(".pdata", pdata, pe_builder::kData);
  program.SetDirectory(3, table, static_cast<uint32_t>(pdata.size()));
  program.AddCodeView(kGuid, 1, "game.pdb");
  program.AddSymbol("Start", 1, 0x0, true);
  program.AddSymbol("Leaf", 1, 0xF0, true);
  program.AddSymbol("CloseHandle", 1, 0x100, false);
  program.AddSymbol("__imp_CloseHandle", 2, 0x0, false);
  program.AddSymbol(".l_start", 1, 0x120, false, false);
  program.AddSymbol("Later", 1, 0x160, true);
  PeFile image;
  std::string error;
  ASSERT_TRUE(image.Parse(program.Build(), &error)) << error;
  std::string text;
  ASSERT_TRUE(breakpad_symbols::WriteSymbolFile(image, nullptr, "game.exe", &text, &error)) << error;
  EXPECT_EQ(FuncRecords(text),
            "FUNC 1000 40 0 Start\n"
            "FUNC 10f0 10 0 Leaf\n"
            "FUNC 1100 10 0 CloseHandle\n"
            "FUNC 1110 40 0 <unnamed function at 0x1110>\n"
            "FUNC 1160 40 0 Later\n");
  // The symbols without DWARF, as public symbols too.
  for (const char* record : {"PUBLIC 1000 0 Start\n", "PUBLIC 10f0 0 Leaf\n", "PUBLIC 1100 0 CloseHandle\n"}) {
    EXPECT_NE(text.find(record), std::string::npos) << record;
  }
}

// DWARF's .debug_info and .debug_abbrev (version 4) for one compile unit whose line program is
// LineUnit's: `Outer` at 0x1000 (0x40 bytes) with `Inner` inlined at 0x1010 from main.cpp line 7,
// and `Deepest` inlined into that at 0x1014 from other.h line 3; `Inner` and `Deepest` declared
// as abstract instances.
struct DebugInfoSections {
  std::string info;
  std::string abbrev;
};

DebugInfoSections OuterWithInlinedCalls() {
  enum : uint8_t { kUnit = 1, kFunction, kAbstract, kInlinedWithChildren, kInlined };
  std::string abbrev;
  auto declare = [&abbrev](uint8_t code, uint8_t tag, bool children, std::vector<std::pair<uint8_t, uint8_t>> attribute_forms) {
    abbrev += pe_builder::Uleb(code) + pe_builder::Uleb(tag) + std::string(1, children ? 1 : 0);
    for (const auto& [name, form] : attribute_forms) abbrev += pe_builder::Uleb(name) + pe_builder::Uleb(form);
    abbrev += std::string(2, '\0');
  };
  declare(kUnit, 0x11, true, {{0x10, 0x06}, {0x11, 0x01}, {0x03, 0x08}});
  declare(kFunction, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}});
  declare(kAbstract, 0x2e, false, {{0x03, 0x08}, {0x20, 0x0b}});
  const std::vector<std::pair<uint8_t, uint8_t>> inlined = {{0x31, 0x13}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x0b}};
  declare(kInlinedWithChildren, 0x1d, true, inlined);
  declare(kInlined, 0x1d, false, inlined);
  abbrev.push_back('\0');

  constexpr uint32_t kHeader = 11;  // length, version, abbreviation offset, address size
  std::string entries;
  Put(&entries, kUnit, 1);
  Put(&entries, 0, 4);
  Put(&entries, 0, 8);
  entries += std::string("main.cpp") + '\0';
  const uint32_t inner = kHeader + static_cast<uint32_t>(entries.size());
  entries += std::string(1, kAbstract) + "Inner" + '\0' + '\x01';
  const uint32_t deepest = kHeader + static_cast<uint32_t>(entries.size());
  entries += std::string(1, kAbstract) + "Deepest" + '\0' + '\x01';
  entries += std::string(1, kFunction) + "Outer" + '\0';
  Put(&entries, pe_builder::kImageBase + 0x1000, 8);
  Put(&entries, 0x40, 4);
  Put(&entries, kInlinedWithChildren, 1);
  Put(&entries, inner, 4);
  Put(&entries, pe_builder::kImageBase + 0x1010, 8);
  Put(&entries, 0x10, 4);
  Put(&entries, 1, 1);  // main.cpp
  Put(&entries, 7, 1);
  Put(&entries, kInlined, 1);
  Put(&entries, deepest, 4);
  Put(&entries, pe_builder::kImageBase + 0x1014, 8);
  Put(&entries, 8, 4);
  Put(&entries, 2, 1);  // other.h
  Put(&entries, 3, 1);
  entries += std::string(3, '\0');  // the ends of the inlined call's, Outer's and the unit's children
  std::string info;
  Put(&info, 7 + entries.size(), 4);
  Put(&info, 4, 2);
  Put(&info, 0, 4);
  Put(&info, 8, 1);
  return {info + entries, abbrev};
}

TEST(SymbolFileTest, WritesTheInlinedCallsAndPublicRecordsForWhatDwarfDoesNotDescribe) {
  pe_builder::Image program;
  program.AddSection(".text", std::string(0x200, '\xCC'), pe_builder::kCode);
  program.AddCodeView(kGuid, 1, "game.pdb");
  const std::string lines = SetAddress(pe_builder::kImageBase + 0x1000) + '\x01' + '\x02' + pe_builder::Uleb(0x40) +
                            EndSequence();
  program.AddSection(".debug_line", LineUnit(lines), pe_builder::kDebugInfo);
  const DebugInfoSections dwarf = OuterWithInlinedCalls();
  program.AddSection(".debug_info", dwarf.info, pe_builder::kDebugInfo);
  program.AddSection(".debug_abbrev", dwarf.abbrev, pe_builder::kDebugInfo);
  program.AddSymbol("Outer", 1, 0x0, true);
  program.AddSymbol("Plain", 1, 0x80, true);
  PeFile image;
  std::string error;
  ASSERT_TRUE(image.Parse(program.Build(), &error)) << error;
  std::string text;
  ASSERT_TRUE(breakpad_symbols::WriteSymbolFile(image, nullptr, "game.exe", &text, &error)) << error;
  for (const char* record : {"FILE 0 /src/launcher/main.cpp\n", "FILE 1 /abs/other.h\n", "INLINE_ORIGIN 0 Inner\n",
                             "INLINE_ORIGIN 1 Deepest\n",
                             "FUNC 1000 40 0 Outer\nINLINE 0 7 0 0 1010 10\nINLINE 1 3 1 1 1014 8\n1000 40 1 0\n",
                             "FUNC 1080 180 0 Plain\n", "PUBLIC 1080 0 Plain\n"}) {
    EXPECT_NE(text.find(record), std::string::npos) << record << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("PUBLIC 1000 "), std::string::npos) << text;  // Outer has DWARF
}

TEST(SymbolFileTest, RefusesASymbolsFileOfAnotherBuildAndAProgramWithoutARecord) {
  const Pair pair = MakePair(2);
  PeFile program;
  PeFile symbols;
  std::string error;
  ASSERT_TRUE(program.Parse(pair.program, &error));
  ASSERT_TRUE(symbols.Parse(pair.symbols, &error));
  std::string text;
  EXPECT_FALSE(breakpad_symbols::WriteSymbolFile(program, &symbols, "game.exe", &text, &error));
  EXPECT_NE(error.find("another build"), std::string::npos) << error;
  pe_builder::Image bare;
  bare.AddSection(".text", std::string(16, '\xC3'), pe_builder::kCode);
  PeFile no_record;
  ASSERT_TRUE(no_record.Parse(bare.Build(), &error));
  EXPECT_FALSE(breakpad_symbols::WriteSymbolFile(no_record, nullptr, "bare.exe", &text, &error));
  EXPECT_NE(error.find("no CodeView"), std::string::npos) << error;
}

TEST(PeFileTest, RefusesWhatIsNoPe32PlusImage) {
  std::string image = MakePair().program;
  struct Case {
    const char* name;
    size_t at;
    char value;
  };
  for (const Case& c : {Case{"no MZ", 0, 'X'}, Case{"no PE signature", 0x40, 'X'}, Case{"a 32-bit image", 0x40 + 25, 0x01},
                        Case{"a section table past the end", 0x40 + 6, '\x7F'}}) {
    std::string damaged = image;
    damaged[c.at] = c.value;
    PeFile file;
    std::string error;
    EXPECT_FALSE(file.Parse(damaged, &error)) << c.name;
  }
  PeFile file;
  std::string error;
  EXPECT_FALSE(file.Parse(image.substr(0, 0x60), &error)) << "cut short";
}

// A section header whose data lies past the end of the file: the image is refused with the
// section named, however its directories point into it (here the unwind table, of size 0).
TEST(PeFileTest, RefusesASectionWhoseDataLiesPastTheEndOfTheFile) {
  const std::string image = MakePair().program;
  constexpr size_t kSectionTable = 0x40 + 24 + 240;
  constexpr size_t kExceptionSize = 0x40 + 24 + 112 + 3 * 8 + 4;
  for (size_t section = 0; section < 4; ++section) {
    std::string damaged = image;
    const size_t raw_offset = kSectionTable + section * 40 + 20;
    const uint32_t past_end = static_cast<uint32_t>(damaged.size() + 0x200);
    for (int i = 0; i < 4; ++i) damaged[raw_offset + i] = static_cast<char>((past_end >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) damaged[kExceptionSize + i] = 0;
    PeFile file;
    std::string error;
    std::string text;
    bool parsed = true;
    EXPECT_NO_THROW({
      parsed = file.Parse(damaged, &error);
      if (parsed) breakpad_symbols::WriteSymbolFile(file, nullptr, "game.exe", &text, &error);
    }) << section;
    EXPECT_FALSE(parsed) << section;
    EXPECT_NE(error.find("lies past the end of the file"), std::string::npos) << section << ": " << error;
  }
}

// Every cut and every changed byte of a program and of its symbols file: read without a fault,
// whatever comes of it (a refusal, or a file of what could be read).
TEST(PeFileTest, DamagedImagesAreReadWithinTheirBytes) {
  const Pair pair = MakePair();
  auto convert = [](const std::string& program_bytes, const std::string& symbols_bytes) {
    PeFile program;
    PeFile symbols;
    std::string error;
    std::string text;
    if (program.Parse(program_bytes, &error) && symbols.Parse(symbols_bytes, &error)) {
      breakpad_symbols::WriteSymbolFile(program, &symbols, "game.exe", &text, &error);
    }
  };
  for (size_t size = 0; size < pair.program.size(); size += 7) convert(pair.program.substr(0, size), pair.symbols);
  for (size_t size = 0; size < pair.symbols.size(); size += 7) convert(pair.program, pair.symbols.substr(0, size));
  for (size_t at = 0; at < pair.program.size(); ++at) {
    std::string damaged = pair.program;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    convert(damaged, pair.symbols);
  }
  for (size_t at = 0; at < pair.symbols.size(); ++at) {
    std::string damaged = pair.symbols;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    convert(pair.program, damaged);
  }
}

// The files the build wrote for the shipped programs: each names its program's own record, and
// has call frame info for every function of the unwind table and the entry point's name.
TEST(BuiltSymbolFileTest, NamesEachProgramsRecordAndCoversItsUnwindTable) {
  for (const wchar_t* name : {L"bootstrapper", L"bootstrappercrashhandler", L"bootstrapdata"}) {
    const std::wstring base = testfiles::ProgramFolder() + L"\\" + name;
    if (!testfiles::Exists(base + L".sym")) GTEST_SKIP() << "no .sym files in this build (a PDB one)";
    PeFile program;
    std::string error;
    ASSERT_TRUE(program.Parse(testfiles::ReadAll(base + L".exe"), &error)) << error;
    CodeViewRecord record;
    ASSERT_TRUE(program.CodeView(&record));
    const std::string text = testfiles::ReadAll(base + L".sym");
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "MODULE windows x86_64 " + breakpad_symbols::DebugId(record) + " " + testfiles::Narrow(name) + ".pdb");
    size_t inits = 0;
    for (size_t at = text.find("\nSTACK CFI INIT "); at != std::string::npos; at = text.find("\nSTACK CFI INIT ", at + 1)) ++inits;
    EXPECT_EQ(inits, program.RuntimeFunctions().size()) << testfiles::Narrow(name);
    EXPECT_TRUE(text.find(" 0 wWinMain\n") != std::string::npos || text.find(" 0 wmain\n") != std::string::npos);
  }
}

}  // namespace
