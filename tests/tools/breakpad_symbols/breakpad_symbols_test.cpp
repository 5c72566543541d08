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
  std::string dwarf5 = LineUnit(program);
  dwarf5[4] = 5;  // the version field: a header this reader does not know
  breakpad_symbols::LineTable table;
  EXPECT_TRUE(breakpad_symbols::ReadLineTable(dwarf5 + LineUnit(program, 3), &table));
  EXPECT_EQ(table.rows.size(), 1u);  // the DWARF 3 unit's
  std::string cut = LineUnit(program);
  cut.resize(cut.size() - 3);  // its length now runs past the section's end
  breakpad_symbols::LineTable damaged;
  EXPECT_FALSE(breakpad_symbols::ReadLineTable(LineUnit(program) + cut, &damaged));
  EXPECT_EQ(damaged.rows.size(), 1u);  // the first unit's rows stay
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
            "STACK CFI INIT 1000 40 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
            "STACK CFI 1001 .cfa: $rsp 16 + $rbx: .cfa 16 - ^\n"
            "STACK CFI INIT 1040 c0 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
            "STACK CFI 1041 .cfa: $rsp 16 + $rbx: .cfa 16 - ^\n");
  EXPECT_EQ(error, "");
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
