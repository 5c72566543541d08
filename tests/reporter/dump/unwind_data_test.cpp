// AddUnwindDataToDump on small dumps of this test program itself: which unwind records it adds,
// that a reader of the dump finds them, and that it leaves alone what it cannot or need not extend.
#include "dump/unwind_data.h"

#include <windows.h>
#include <dbghelp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "made_up_pages.h"
#include "small_dump.h"
#include "test_files.h"

namespace {

// The memory list as a reader of the dump finds it through the stream directory.
std::vector<MINIDUMP_MEMORY_DESCRIPTOR> MemoryList(const std::string& dump) {
  const auto header = At<MINIDUMP_HEADER>(dump, 0);
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    const auto entry = At<MINIDUMP_DIRECTORY>(dump, header.StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY));
    if (entry.StreamType != MemoryListStream) continue;
    std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges(At<ULONG32>(dump, entry.Location.Rva));
    for (size_t r = 0; r < ranges.size(); ++r) {
      ranges[r] = At<MINIDUMP_MEMORY_DESCRIPTOR>(dump, entry.Location.Rva + sizeof(ULONG32) + r * sizeof ranges[r]);
    }
    return ranges;
  }
  return {};
}

// `size` bytes of the dumped memory at `address`, from the one range that holds them all; empty
// when no range does.
std::string DumpedMemory(const std::string& dump, uint64_t address, size_t size) {
  for (const MINIDUMP_MEMORY_DESCRIPTOR& range : MemoryList(dump)) {
    if (address >= range.StartOfMemoryRange && address + size <= range.StartOfMemoryRange + range.Memory.DataSize) {
      return dump.substr(range.Memory.Rva + (address - range.StartOfMemoryRange), size);
    }
  }
  return "";
}

// True when no two ranges of the dump's memory list overlap.
bool NoRangesOverlap(const std::string& dump) {
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges = MemoryList(dump);
  std::sort(ranges.begin(), ranges.end(), [](const MINIDUMP_MEMORY_DESCRIPTOR& a, const MINIDUMP_MEMORY_DESCRIPTOR& b) {
    return a.StartOfMemoryRange < b.StartOfMemoryRange;
  });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].StartOfMemoryRange < ranges[i - 1].StartOfMemoryRange + ranges[i - 1].Memory.DataSize) return false;
  }
  return true;
}

// The unwind record of the function at `address` in this process, as the system's own lookup
// finds it: its address and its head and codes.
HeldMemory UnwindRecordOf(uint64_t address) {
  DWORD64 base = 0;
  const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(address, &base, nullptr);
  if (function == nullptr) return {};
  const auto* record = reinterpret_cast<const uint8_t*>(base + function->UnwindData);
  const size_t length = 4 + 2 * ((static_cast<size_t>(record[2]) + 1) & ~size_t{1});
  return {base + function->UnwindData, std::string(reinterpret_cast<const char*>(record), length)};
}

// Two functions of this program with unwind records of their own, and an address within each.
__attribute__((noinline)) std::string OtherFunction(int n) { return std::string(static_cast<size_t>(n), 'x') + "y"; }
uint64_t FirstAddress() { return reinterpret_cast<uintptr_t>(&AddUnwindDataToDump) + 8; }
uint64_t SecondAddress() { return reinterpret_cast<uintptr_t>(&OtherFunction) + 8; }

// A module image made up in this process's memory, with unwind records of the forms GCC does not
// emit: a chained record, and one chained to itself. Function i covers kCode + i * 0x100 to 0x80
// beyond; FunctionAddress(i) lies within it.
class MadeUpImage : public MadeUpPages {
 public:
  static constexpr uint32_t kSize = 0x8000, kTable = 0x1000, kRecords = 0x2000, kCode = 0x4000;
  // The records: a handler record (4-byte head, 1 code padded to 2, the handler's RVA), a record
  // chained to a plain one without codes, and a record chained to itself.
  static constexpr uint32_t kHandlerRecord = kRecords, kChainedRecord = kRecords + 0x40, kPlainRecord = kRecords + 0x80,
                            kSelfChainedRecord = kRecords + 0xC0;

  MadeUpImage() : MadeUpPages(kSize) {
    if (!ready()) return;
    Directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION) = {kTable, 3 * sizeof(RUNTIME_FUNCTION)};
    const uint32_t records[] = {kHandlerRecord, kChainedRecord, kSelfChainedRecord};
    auto* table = reinterpret_cast<RUNTIME_FUNCTION*>(At(kTable));
    for (uint32_t i = 0; i < 3; ++i) table[i] = {kCode + i * 0x100, kCode + i * 0x100 + 0x80, records[i]};
    Put(kHandlerRecord, {0x01 | (0x1 << 3), 4, 1, 0, 0x04, 0x02, 0xEE, 0xEE});
    Put(kHandlerRecord + 8, Bytes(uint32_t{kCode + 0x3000}));
    Put(kChainedRecord, {0x01 | (0x4 << 3), 0, 2, 0, 0x04, 0x02, 0x08, 0x02});
    Put(kChainedRecord + 8, Bytes(RUNTIME_FUNCTION{kCode + 0x100, kCode + 0x180, kPlainRecord}));
    Put(kPlainRecord, {0x01, 0, 0, 0});
    Put(kSelfChainedRecord, {0x01 | (0x4 << 3), 0, 0, 0});
    Put(kSelfChainedRecord + 4, Bytes(RUNTIME_FUNCTION{kCode + 0x200, kCode + 0x280, kSelfChainedRecord}));
  }
  uint64_t FunctionAddress(uint32_t i) const { return base() + kCode + i * 0x100 + 8; }
  std::string BytesAt(uint32_t rva, size_t length) const {
    return std::string(reinterpret_cast<const char*>(At(rva)), length);
  }

 private:
  template <typename Record>
  static std::vector<uint8_t> Bytes(const Record& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof record);
  }
  void Put(uint32_t rva, const std::vector<uint8_t>& bytes) { std::memcpy(At(rva), bytes.data(), bytes.size()); }
};

class AddUnwindDataTest : public testing::Test {
 protected:
  // Writes `bytes` as the dump file, adds the unwind data and returns the file's new content.
  std::string AddTo(const std::string& bytes, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    const std::wstring path = testfiles::FreshFolder() + L"\\minidump.dmp";
    EXPECT_TRUE(testfiles::WriteAll(path, bytes));
    HANDLE file = CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    result_ = AddUnwindDataToDump(GetCurrentProcess(), file);
    CloseHandle(file);
    return testfiles::ReadAll(path);
  }
  UnwindDataResult result_;
};

TEST_F(AddUnwindDataTest, FunctionsAtTheInstructionPointerAndOnTheStackCanBeUnwoundFromTheDump) {
  const HeldMemory first = UnwindRecordOf(FirstAddress()), second = UnwindRecordOf(SecondAddress());
  ASSERT_FALSE(first.bytes.empty());
  ASSERT_FALSE(second.bytes.empty());
  DumpPlan plan;
  plan.instruction_pointer = FirstAddress();
  plan.stack = {0x1234, SecondAddress(), 0, ImageBase() - 8};
  const std::string before = BuildDump(plan);
  const std::string after = AddTo(before);

  ASSERT_TRUE(result_.added) << result_.error;
  EXPECT_EQ(result_.functions, 2u);
  EXPECT_EQ(result_.modules, 1u);
  EXPECT_EQ(DumpedMemory(after, first.address, first.bytes.size()), first.bytes);
  EXPECT_EQ(DumpedMemory(after, second.address, second.bytes.size()), second.bytes);
  // The stack is still where it was, and nothing before the appended part changed but the
  // directory's entry of the memory list.
  const std::string stack(reinterpret_cast<const char*>(plan.stack.data()), plan.stack.size() * sizeof(uint64_t));
  EXPECT_EQ(DumpedMemory(after, kStackAddress, stack.size()), stack);
  ASSERT_GT(after.size(), before.size());
  const size_t memory_entry = sizeof(MINIDUMP_HEADER) + 2 * sizeof(MINIDUMP_DIRECTORY);
  EXPECT_EQ(after.substr(0, memory_entry), before.substr(0, memory_entry));
  EXPECT_EQ(after.substr(memory_entry + sizeof(MINIDUMP_DIRECTORY),
                         before.size() - memory_entry - sizeof(MINIDUMP_DIRECTORY)),
            before.substr(memory_entry + sizeof(MINIDUMP_DIRECTORY)));
}

TEST_F(AddUnwindDataTest, UnwindDataTheDumpHoldsAlreadyIsNotAddedAgain) {
  const HeldMemory first = UnwindRecordOf(FirstAddress()), second = UnwindRecordOf(SecondAddress());
  ASSERT_FALSE(first.bytes.empty());
  ASSERT_LE(first.bytes.size() + 16, 64u);  // the held memory below holds the record with what may follow it
  const HeldMemory around{first.address, std::string(reinterpret_cast<const char*>(first.address), 64)};
  DumpPlan plan;
  plan.instruction_pointer = FirstAddress();
  plan.stack = {SecondAddress()};
  plan.held = {around};
  const std::string before = BuildDump(plan);
  const std::string after = AddTo(before);

  ASSERT_TRUE(result_.added) << result_.error;
  EXPECT_EQ(result_.functions, 1u);  // the held one is not counted
  EXPECT_EQ(DumpedMemory(after, second.address, second.bytes.size()), second.bytes);
  // The held memory stays the one place the record's bytes are, where it was in the list.
  const std::vector<MINIDUMP_MEMORY_DESCRIPTOR> old_ranges = MemoryList(before), ranges = MemoryList(after);
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].StartOfMemoryRange, old_ranges[1].StartOfMemoryRange);
  EXPECT_EQ(ranges[1].Memory.Rva, old_ranges[1].Memory.Rva);
  EXPECT_TRUE(NoRangesOverlap(after));
}

// Memory of the dump that covers a record's start only: the record and that memory become one
// range, since a reader takes each read from a single range.
TEST_F(AddUnwindDataTest, ARecordTheDumpHoldsInPartIsJoinedWithThatMemory) {
  const HeldMemory first = UnwindRecordOf(FirstAddress());
  ASSERT_GE(first.bytes.size(), 4u);
  const auto* before_record = reinterpret_cast<const char*>(first.address - 8);
  const HeldMemory part{first.address - 8, std::string(before_record, 10)};  // 8 bytes before, 2 of the record
  DumpPlan plan;
  plan.instruction_pointer = FirstAddress();
  plan.held = {part};
  const std::string after = AddTo(BuildDump(plan));

  ASSERT_TRUE(result_.added) << result_.error;
  EXPECT_EQ(DumpedMemory(after, first.address, first.bytes.size()), first.bytes);
  EXPECT_EQ(DumpedMemory(after, part.address, part.bytes.size()), part.bytes);
  EXPECT_TRUE(NoRangesOverlap(after));
}

// Wine writes a window around each thread's instruction pointer: two threads waiting at the same
// place give the same range twice, which Breakpad's processor refuses along with the whole list.
// With no record to add, the dump's own ranges that repeat or overlap still become one.
TEST_F(AddUnwindDataTest, TheDumpsOwnRangesThatRepeatOrOverlapBecomeOne) {
  constexpr uint64_t kWindow = 0x20000000;
  std::string window(0x100, '\0'), beyond(0x80, '\0');
  for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<char>(i);
  for (size_t i = 0; i < beyond.size(); ++i) beyond[i] = static_cast<char>(0x80 + i);  // what window holds there
  DumpPlan plan;
  plan.held = {{kWindow, window}, {kWindow, window}, {kWindow + 0x80, beyond + std::string(0x40, 'z')}};
  const std::string before = BuildDump(plan);
  ASSERT_FALSE(NoRangesOverlap(before));
  const std::string after = AddTo(before);

  ASSERT_TRUE(result_.added) << result_.error;
  EXPECT_EQ(result_.functions, 0u);
  EXPECT_TRUE(NoRangesOverlap(after));
  EXPECT_EQ(DumpedMemory(after, kWindow, window.size() + 0x40), window + std::string(0x40, 'z'));
  EXPECT_EQ(MemoryList(after).size(), 2u);  // the stack, and the three as one
}

// Chained records are followed to the record they continue; a record chained to itself is added
// once; each record is added with its full length (the handler's RVA, the chained function).
TEST_F(AddUnwindDataTest, ChainedAndHandlerRecordsAreAddedWhole) {
  const MadeUpImage image;
  ASSERT_TRUE(image.ready()) << GetLastError();
  DumpPlan plan;
  plan.stack = {image.FunctionAddress(0), image.FunctionAddress(1), image.FunctionAddress(2), image.FunctionAddress(1)};
  plan.modules = {{image.base(), MadeUpImage::kSize}};
  const std::string after = AddTo(BuildDump(plan));

  ASSERT_TRUE(result_.added) << result_.error;
  EXPECT_EQ(result_.functions, 4u);  // handler, chained, the plain one it continues, self-chained
  EXPECT_EQ(result_.modules, 1u);
  const struct {
    uint32_t rva;
    size_t length;
  } expected[] = {{MadeUpImage::kHandlerRecord, 12},
                  {MadeUpImage::kChainedRecord, 20},
                  {MadeUpImage::kPlainRecord, 8},
                  {MadeUpImage::kSelfChainedRecord, 16}};
  for (const auto& record : expected) {
    EXPECT_EQ(DumpedMemory(after, image.base() + record.rva, record.length), image.BytesAt(record.rva, record.length))
        << std::hex << record.rva;
  }
  EXPECT_TRUE(NoRangesOverlap(after));
}

// A dump that cannot be written to at all stays as it was, and the failure is told (an append that
// stops midway: unwind_data_write_failure_test.cpp).
TEST_F(AddUnwindDataTest, ADumpThatCannotBeWrittenStaysAsItWas) {
  DumpPlan plan;
  plan.instruction_pointer = FirstAddress();
  const std::string before = BuildDump(plan);
  EXPECT_EQ(AddTo(before, GENERIC_READ), before);
  EXPECT_FALSE(result_.added);
  EXPECT_NE(result_.error, 0u);
}

struct UnchangedCase {
  const char* name;
  std::string (*dump)();
};

const UnchangedCase kUnchangedCases[] = {
    {"NoMinidump", [] { return std::string("MDMP is not the signature: PMDM is, and this has neither at its start"); }},
    {"AnEmptyFile", [] { return std::string(); }},
    {"NoMemoryList",  // as in a full dump, which holds all memory already
     [] {
       DumpPlan plan;
       plan.instruction_pointer = FirstAddress();
       plan.with_memory_list = false;
       return BuildDump(plan);
     }},
    {"NoAddressInAModule",
     [] {
       DumpPlan plan;
       plan.stack = {1, 2, ImageBase() + ImageSize()};
       return BuildDump(plan);
     }},
};

void PrintTo(const UnchangedCase& unchanged, std::ostream* out) { *out << unchanged.name; }

class AddUnwindDataUnchangedTest : public AddUnwindDataTest, public testing::WithParamInterface<UnchangedCase> {};

TEST_P(AddUnwindDataUnchangedTest, LeavesTheFileAsItWas) {
  const std::string before = GetParam().dump();
  EXPECT_EQ(AddTo(before), before);
  EXPECT_FALSE(result_.added);
  EXPECT_EQ(result_.error, 0u);
}

// A module made up in this process's memory: headers, a function table of one entry that runs past
// the module's end (no real image has one), and that entry's unwind record. An address one byte
// before the module's end has its record added; the address at its end lies in no module.
TEST_F(AddUnwindDataTest, AnAddressAtAModulesEndLiesInNoModule) {
  constexpr uint32_t kModuleSize = 0x1000, kTable = 0x200, kRecord = 0x300;
  const MadeUpPages image(2 * kModuleSize);
  ASSERT_TRUE(image.ready());
  image.Directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION) = {kTable, sizeof(RUNTIME_FUNCTION)};
  *reinterpret_cast<RUNTIME_FUNCTION*>(image.At(kTable)) = {0x800, kModuleSize + 0x800, kRecord};
  *image.At(kRecord) = 1;  // version 1, no flags, no prologue, no unwind codes
  const uint64_t base = image.base();

  for (const uint32_t offset : {kModuleSize - 1, kModuleSize}) {
    SCOPED_TRACE(offset);
    DumpPlan plan;
    plan.stack = {base + offset};
    plan.modules = {{base, kModuleSize}};
    const std::string before = BuildDump(plan);
    const std::string after = AddTo(before);
    EXPECT_EQ(result_.added, offset < kModuleSize);
    EXPECT_EQ(after == before, offset == kModuleSize);
  }
}

INSTANTIATE_TEST_SUITE_P(Dumps, AddUnwindDataUnchangedTest, testing::ValuesIn(kUnchangedCases),
                         [](const testing::TestParamInfo<UnchangedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
