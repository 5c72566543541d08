// AddUnwindDataToDump on small dumps of this test program itself: which unwind records it adds,
// that a reader of the dump finds them, and that it leaves alone what it cannot or need not extend.
#include "dump_unwind_data.h"

#include <windows.h>
#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

constexpr uint64_t kStackAddress = 0x10000000;  // where the made-up thread's stack says it lay

// Bytes of a dump under construction; Append returns where they went.
class DumpBytes {
 public:
  RVA Append(const void* data, size_t size) {
    const RVA at = static_cast<RVA>(bytes_.size());
    bytes_.append(static_cast<const char*>(data), size);
    return at;
  }
  template <typename Record>
  RVA Append(const Record& record) {
    return Append(&record, sizeof record);
  }
  template <typename Record>
  void Put(RVA at, const Record& record) {
    std::memcpy(&bytes_[at], &record, sizeof record);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct HeldMemory {
  uint64_t address;
  std::string bytes;
};

// What a dump of this process holds, reduced to what the unwind data depends on: one thread with
// its instruction pointer and its stack, this program's module and a memory list.
struct DumpPlan {
  uint64_t instruction_pointer = 0;
  std::vector<uint64_t> stack;
  bool with_memory_list = true;
  std::vector<HeldMemory> held;  // memory besides the stack
};

uint64_t ImageBase() { return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)); }

uint32_t ImageSize() {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(ImageBase());
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(ImageBase() + dos->e_lfanew)->OptionalHeader.SizeOfImage;
}

std::string BuildDump(const DumpPlan& plan) {
  DumpBytes dump;
  const ULONG32 streams = plan.with_memory_list ? 3 : 2;
  MINIDUMP_HEADER header = {};
  header.Signature = MINIDUMP_SIGNATURE;
  header.Version = MINIDUMP_VERSION;
  header.NumberOfStreams = streams;
  header.StreamDirectoryRva = sizeof header;
  dump.Append(header);
  const RVA directory = dump.Append(std::string(streams * sizeof(MINIDUMP_DIRECTORY), '\0').data(),
                                    streams * sizeof(MINIDUMP_DIRECTORY));

  CONTEXT context = {};
  context.Rip = plan.instruction_pointer;
  const RVA context_rva = dump.Append(context);
  const std::string stack(reinterpret_cast<const char*>(plan.stack.data()), plan.stack.size() * sizeof(uint64_t));
  const RVA stack_rva = dump.Append(stack.data(), stack.size());
  MINIDUMP_THREAD thread = {};
  thread.ThreadId = 1;
  thread.Stack.StartOfMemoryRange = kStackAddress;
  thread.Stack.Memory = {static_cast<ULONG32>(stack.size()), stack_rva};
  thread.ThreadContext = {sizeof context, context_rva};
  const RVA threads = dump.Append(ULONG32{1});
  dump.Append(thread);

  MINIDUMP_MODULE module = {};
  module.BaseOfImage = ImageBase();
  module.SizeOfImage = ImageSize();
  const RVA modules = dump.Append(ULONG32{1});
  dump.Append(module);

  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges = {{kStackAddress, thread.Stack.Memory}};
  for (const HeldMemory& memory : plan.held) {
    ranges.push_back({memory.address, {static_cast<ULONG32>(memory.bytes.size()), dump.Append(memory.bytes.data(), memory.bytes.size())}});
  }
  const RVA memory_list = dump.Append(static_cast<ULONG32>(ranges.size()));
  for (const MINIDUMP_MEMORY_DESCRIPTOR& range : ranges) dump.Append(range);
  const RVA end = static_cast<RVA>(dump.bytes().size());

  dump.Put(directory, MINIDUMP_DIRECTORY{ThreadListStream, {modules - threads, threads}});
  dump.Put(directory + sizeof(MINIDUMP_DIRECTORY), MINIDUMP_DIRECTORY{ModuleListStream, {memory_list - modules, modules}});
  if (plan.with_memory_list) {
    dump.Put(directory + 2 * sizeof(MINIDUMP_DIRECTORY), MINIDUMP_DIRECTORY{MemoryListStream, {end - memory_list, memory_list}});
  }
  return dump.bytes();
}

template <typename Record>
Record At(const std::string& bytes, size_t offset) {
  Record record = {};
  if (offset + sizeof record <= bytes.size()) std::memcpy(&record, bytes.data() + offset, sizeof record);
  return record;
}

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

class AddUnwindDataTest : public testing::Test {
 protected:
  // Writes `bytes` as the dump file, adds the unwind data and returns the file's new content.
  std::string AddTo(const std::string& bytes) {
    const std::wstring path = testfiles::FreshFolder() + L"\\minidump.dmp";
    EXPECT_TRUE(testfiles::WriteAll(path, bytes));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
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
  EXPECT_EQ(after.substr(memory_entry + sizeof(MINIDUMP_DIRECTORY), before.size() - memory_entry - sizeof(MINIDUMP_DIRECTORY)),
            before.substr(memory_entry + sizeof(MINIDUMP_DIRECTORY)));
}

TEST_F(AddUnwindDataTest, UnwindDataTheDumpHoldsAlreadyIsNotAddedAgain) {
  const HeldMemory first = UnwindRecordOf(FirstAddress()), second = UnwindRecordOf(SecondAddress());
  ASSERT_FALSE(first.bytes.empty());
  DumpPlan plan;
  plan.instruction_pointer = FirstAddress();
  plan.stack = {SecondAddress()};
  plan.held = {first};
  const std::string after = AddTo(BuildDump(plan));

  ASSERT_TRUE(result_.added) << result_.error;
  EXPECT_EQ(DumpedMemory(after, second.address, second.bytes.size()), second.bytes);
  // The held record stays the one place its bytes are: no new range overlaps it.
  const std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges = MemoryList(after);
  ASSERT_GE(ranges.size(), 2u);  // the stack and the held record come first, as they were
  for (size_t i = 2; i < ranges.size(); ++i) {
    const uint64_t begin = ranges[i].StartOfMemoryRange, end = begin + ranges[i].Memory.DataSize;
    EXPECT_TRUE(end <= first.address || begin >= first.address + first.bytes.size()) << std::hex << begin;
  }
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

INSTANTIATE_TEST_SUITE_P(Dumps, AddUnwindDataUnchangedTest, testing::ValuesIn(kUnchangedCases),
                         [](const testing::TestParamInfo<UnchangedCase>& info) { return std::string(info.param.name); });

}  // namespace
