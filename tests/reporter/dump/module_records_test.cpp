// AddModuleRecordsToDump and PointThreadStacksIntoFullMemory on small dumps made here: which
// modules get a CodeView record (read from images made up in this process's memory), and where a
// full dump's thread stacks are found.
#include "dump/module_records.h"

#include <windows.h>
#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "made_up_pages.h"
#include "small_dump.h"
#include "test_files.h"

namespace {

constexpr ULONG32 kMinidumpSignature = 0x504D444D;  // "MDMP", without its multi-character constant

// An image's first pages made up in this process's memory, with a debug directory of one entry.
class MadeUpImage : public MadeUpPages {
 public:
  static constexpr uint32_t kSize = 0x4000, kDirectory = 0x1000, kRecord = 0x2000;

  // `record`: the CodeView entry's bytes; `mapped`: whether the entry says they are loaded.
  explicit MadeUpImage(const std::string& record, bool mapped = true) : MadeUpPages(kSize) {
    if (!ready() || record.empty()) return;  // an empty record: no debug directory
    Directory(IMAGE_DIRECTORY_ENTRY_DEBUG) = {kDirectory, sizeof(IMAGE_DEBUG_DIRECTORY)};
    auto* entry = reinterpret_cast<IMAGE_DEBUG_DIRECTORY*>(At(kDirectory));
    entry->Type = IMAGE_DEBUG_TYPE_CODEVIEW;
    entry->SizeOfData = static_cast<DWORD>(record.size());
    entry->AddressOfRawData = mapped ? kRecord : 0;
    std::memcpy(At(kRecord), record.data(), record.size());
  }
};

// An RSDS record: signature, GUID, age, then `name` with its NUL unless `terminated` is false.
std::string RsdsRecord(const std::string& name, const char* signature = "RSDS", bool terminated = true) {
  std::string record(signature, 4);
  for (int i = 0; i < 16; ++i) record += static_cast<char>(0x10 + i);
  record += Bytes(DWORD{3});
  record += name;
  if (terminated) record += '\0';
  return record;
}

struct ModulePlan {
  uint64_t base;
  uint32_t size;
  std::string record;  // a CodeView record the dump holds already; empty for none
};

// A dump with a module list only (a header, a one-entry directory, the list, then the records).
std::string ModuleDump(const std::vector<ModulePlan>& modules) {
  MINIDUMP_HEADER header = {};
  header.Signature = kMinidumpSignature;
  header.NumberOfStreams = 1;
  header.StreamDirectoryRva = sizeof header;
  const RVA list = sizeof header + sizeof(MINIDUMP_DIRECTORY);
  const ULONG32 list_size = static_cast<ULONG32>(sizeof(ULONG32) + modules.size() * sizeof(MINIDUMP_MODULE));
  std::string dump = Bytes(header) + Bytes(MINIDUMP_DIRECTORY{ModuleListStream, {list_size, list}});
  dump += Bytes(static_cast<ULONG32>(modules.size()));
  std::string records;
  for (const ModulePlan& plan : modules) {
    MINIDUMP_MODULE module = {};
    module.BaseOfImage = plan.base;
    module.SizeOfImage = plan.size;
    if (!plan.record.empty()) {
      module.CvRecord = {static_cast<ULONG32>(plan.record.size()), static_cast<RVA>(list + list_size + records.size())};
      records += plan.record;
    }
    dump += Bytes(module);
  }
  return dump + records;
}

// The CodeView record of module `index` of a dump made by ModuleDump, as a reader finds it.
std::string CvRecordOf(const std::string& dump, size_t index) {
  const RVA list = sizeof(MINIDUMP_HEADER) + sizeof(MINIDUMP_DIRECTORY);
  const auto module = At<MINIDUMP_MODULE>(dump, list + sizeof(ULONG32) + index * sizeof(MINIDUMP_MODULE));
  if (module.CvRecord.DataSize == 0 || module.CvRecord.Rva + module.CvRecord.DataSize > dump.size()) return "";
  return dump.substr(module.CvRecord.Rva, module.CvRecord.DataSize);
}

class ModuleRecordsTest : public testing::Test {
 protected:
  // Writes `bytes` as the dump file, runs `change` on it and returns the file's new content.
  template <typename Function>
  std::string Change(const std::string& bytes, Function change) {
    const std::wstring path = testfiles::FreshFolder() + L"\\minidump.dmp";
    EXPECT_TRUE(testfiles::WriteAll(path, bytes));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    result_ = change(file);
    CloseHandle(file);
    return testfiles::ReadAll(path);
  }
  std::string AddRecords(const std::string& bytes) {
    return Change(bytes, [](HANDLE file) { return AddModuleRecordsToDump(GetCurrentProcess(), file); });
  }
  ModuleRecordsResult result_;
};

TEST_F(ModuleRecordsTest, AModuleWithAnRsdsRecordGetsItAndARecordAlreadyThereStays) {
  const std::string record = RsdsRecord("C:\\build\\bootstrapper.pdb");
  const MadeUpImage image(record), other(RsdsRecord("other.pdb"));
  ASSERT_TRUE(image.ready() && other.ready()) << GetLastError();
  const std::string kept = RsdsRecord("kept.pdb");
  const std::string before =
      ModuleDump({{image.base(), MadeUpImage::kSize, ""}, {other.base(), MadeUpImage::kSize, kept}});
  const std::string after = AddRecords(before);

  EXPECT_EQ(result_.named, 1u);
  EXPECT_EQ(result_.error, 0u);
  EXPECT_EQ(CvRecordOf(after, 0), record);
  EXPECT_EQ(CvRecordOf(after, 1), kept);
  // Appended, 4-byte aligned; nothing before it changed but the module's entry.
  const RVA list = sizeof(MINIDUMP_HEADER) + sizeof(MINIDUMP_DIRECTORY);
  EXPECT_EQ(At<MINIDUMP_MODULE>(after, list + sizeof(ULONG32)).CvRecord.Rva % 4, 0u);
  const size_t entry_end = list + sizeof(ULONG32) + sizeof(MINIDUMP_MODULE);
  EXPECT_EQ(after.substr(0, list + sizeof(ULONG32)), before.substr(0, list + sizeof(ULONG32)));
  EXPECT_EQ(after.substr(entry_end, before.size() - entry_end), before.substr(entry_end));
}

// Images whose debug directory gives no record a reader could take: the dump stays as it was.
struct NoRecordCase {
  const char* name;
  std::string record;
  bool mapped;
};
void PrintTo(const NoRecordCase& c, std::ostream* out) { *out << c.name; }

class NoRecordTest : public ModuleRecordsTest, public testing::WithParamInterface<NoRecordCase> {};

TEST_P(NoRecordTest, LeavesTheDumpAsItWas) {
  const MadeUpImage image(GetParam().record, GetParam().mapped);
  ASSERT_TRUE(image.ready()) << GetLastError();
  const std::string before = ModuleDump({{image.base(), MadeUpImage::kSize, ""}});
  EXPECT_EQ(AddRecords(before), before);
  EXPECT_EQ(result_.named, 0u);
  EXPECT_EQ(result_.error, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, NoRecordTest,
                         testing::Values(NoRecordCase{"NoDebugDirectory", "", true},
                                         NoRecordCase{"AnotherSignature", RsdsRecord("old.pdb", "NB10"), true},
                                         NoRecordCase{"ANameWithoutItsEnd", RsdsRecord("cut.pdb", "RSDS", false), true},
                                         NoRecordCase{"NotLoadedWithTheImage", RsdsRecord("file.pdb"), false}),
                         [](const testing::TestParamInfo<NoRecordCase>& info) { return std::string(info.param.name); });

// A full dump as Wine writes it: thread stacks with RVA 0, the memory in a Memory64List whose
// ranges' bytes follow one another from its base RVA.
TEST_F(ModuleRecordsTest, AFullDumpsThreadStacksArePointedIntoItsMemory) {
  constexpr uint64_t kOther = 0x10000, kStack = 0x200000;
  std::string memory(0x100 + 0x20 + 0x40, '\0');
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>(i * 7);
  MINIDUMP_HEADER header = {};
  header.Signature = kMinidumpSignature;
  header.NumberOfStreams = 2;
  header.StreamDirectoryRva = sizeof header;
  const RVA threads = sizeof header + 2 * sizeof(MINIDUMP_DIRECTORY);
  const ULONG32 threads_size = sizeof(ULONG32) + 3 * sizeof(MINIDUMP_THREAD);
  const RVA list = threads + threads_size;
  const ULONG32 list_size = 2 * sizeof(ULONG64) + 3 * sizeof(MINIDUMP_MEMORY_DESCRIPTOR64);
  const RVA base = list + list_size;
  std::string dump = Bytes(header) + Bytes(MINIDUMP_DIRECTORY{ThreadListStream, {threads_size, threads}}) +
                     Bytes(MINIDUMP_DIRECTORY{Memory64ListStream, {list_size, list}});
  MINIDUMP_THREAD in_memory = {}, elsewhere = {}, before_a_gap = {};
  in_memory.Stack.StartOfMemoryRange = kStack + 0x10;  // across two ranges that meet
  in_memory.Stack.Memory.DataSize = 0x30;
  elsewhere.Stack.StartOfMemoryRange = 0x900000;  // in no range
  elsewhere.Stack.Memory.DataSize = 0x30;
  before_a_gap.Stack.StartOfMemoryRange = kOther + 0xF0;  // its last 0x20 bytes lie in no range
  before_a_gap.Stack.Memory.DataSize = 0x30;
  dump += Bytes(ULONG32{3}) + Bytes(in_memory) + Bytes(elsewhere) + Bytes(before_a_gap);
  dump += Bytes(ULONG64{3}) + Bytes(static_cast<ULONG64>(base));
  dump += Bytes(MINIDUMP_MEMORY_DESCRIPTOR64{kOther, 0x100}) + Bytes(MINIDUMP_MEMORY_DESCRIPTOR64{kStack, 0x20}) +
          Bytes(MINIDUMP_MEMORY_DESCRIPTOR64{kStack + 0x20, 0x40});
  dump += memory;

  const std::string after = Change(dump, [](HANDLE file) { return PointThreadStacksIntoFullMemory(file); });
  EXPECT_EQ(result_.stacks, 2u);
  EXPECT_EQ(after.size(), dump.size());
  const auto first = At<MINIDUMP_THREAD>(after, threads + sizeof(ULONG32));
  EXPECT_EQ(first.Stack.Memory.Rva, base + 0x100 + 0x10);
  EXPECT_EQ(first.Stack.Memory.DataSize, 0x30u);
  EXPECT_EQ(after.substr(first.Stack.Memory.Rva, 0x30), memory.substr(0x110, 0x30));
  EXPECT_EQ(At<MINIDUMP_THREAD>(after, threads + sizeof(ULONG32) + sizeof(MINIDUMP_THREAD)).Stack.Memory.Rva, 0u);
  // A stack that runs past its range into memory the dump lacks is cut where the range ends.
  const auto third = At<MINIDUMP_THREAD>(after, threads + sizeof(ULONG32) + 2 * sizeof(MINIDUMP_THREAD));
  EXPECT_EQ(third.Stack.Memory.Rva, base + 0xF0);
  EXPECT_EQ(third.Stack.Memory.DataSize, 0x10u);
}

}  // namespace
