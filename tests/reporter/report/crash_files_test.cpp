#include "report/crash_files.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "path_text.h"
#include "report/data_file.h"
#include "report/manifest_file.h"
#include "test_files.h"

namespace {

constexpr uint64_t kGibibyte = 1ull << 30;

// A file of `size` bytes that takes no room: its end set past nothing written.
bool MakeSparse(const std::wstring& path, uint64_t size) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end = {};
  end.QuadPart = static_cast<LONGLONG>(size);
  const bool made = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return made;
}

CrashFileEntry Listed(const std::wstring& zipname, const std::wstring& path) {
  CrashFileEntry entry;
  entry.zipname = zipname;
  entry.fullpath = path;
  entry.archive_target = "all_dumps";
  entry.priority = "high";
  return entry;
}

class CrashFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testfiles::FreshFolder();
    temp_path_ = root_ + L"\\temp";
    report_path_ = root_ + L"\\report";
    ASSERT_TRUE(CreateDirectoryW(temp_path_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(report_path_.c_str(), nullptr));
    ASSERT_TRUE(safefiles::OpenVerifiedFolder(temp_path_, false, &temp_));
    ASSERT_TRUE(safefiles::OpenVerifiedFolder(report_path_, false, &report_folder_));
    report_.folder = report_path_;
  }
  void TearDown() override {
    report_folder_.Close();
    temp_.Close();
    std::error_code ignored;
    for (const std::wstring& folder : {temp_path_, report_path_}) {
      WIN32_FIND_DATAW found = {};
      const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        DeleteFileW((folder + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
  }

  uint64_t CopiedBytes() const {
    uint64_t total = 0;
    for (const ReportFile& file : report_.files) total += file.copied ? file.size : 0;
    return total;
  }

  std::wstring root_, temp_path_, report_path_;
  safefiles::Folder temp_, report_folder_;
  CrashReport report_;
  std::set<std::wstring> taken_;
};

// One sparse gibibyte (a few kilobytes on disk) listed three times under three names: never copied
// at all, and the elevated reporter writes nothing of it.
TEST_F(CrashFilesTest, ASparseGibibyteListedThreeTimesIsNotCopied) {
  const std::wstring big = temp_path_ + L"\\big.bin";
  ASSERT_TRUE(MakeSparse(big, kGibibyte));
  CopyCrashFiles({Listed(L"a.bin", big), Listed(L"b.bin", big), Listed(L"c.bin", big)}, temp_, report_folder_, &taken_,
                 &report_);
  ASSERT_EQ(report_.files.size(), 3u);
  EXPECT_EQ(CopiedBytes(), 0u);
  for (const ReportFile& file : report_.files) {
    EXPECT_FALSE(file.copied);
    EXPECT_TRUE(file.refused);
    EXPECT_FALSE(testfiles::Exists(report_path_ + L"\\" + file.stored_name));
  }
  EXPECT_EQ(report_.files[0].refusal, kRefusedTooLarge);
}

// The same small file listed twice (once by another spelling of its path) is copied once.
TEST_F(CrashFilesTest, TheSameFileListedTwiceIsCopiedOnce) {
  ASSERT_TRUE(testfiles::WriteAll(temp_path_ + L"\\game.log", "the log"));
  CopyCrashFiles({Listed(L"game.log", temp_path_ + L"\\game.log"), Listed(L"again.log", temp_path_ + L"\\.\\GAME.LOG")},
                 temp_, report_folder_, &taken_, &report_);
  ASSERT_EQ(report_.files.size(), 2u);
  EXPECT_TRUE(report_.files[0].copied);
  EXPECT_FALSE(report_.files[1].copied);
  EXPECT_EQ(report_.files[1].refusal, kRefusedListedTwice);
  EXPECT_EQ(testfiles::ReadAll(report_path_ + L"\\game.log"), "the log");
  EXPECT_FALSE(testfiles::Exists(report_path_ + L"\\again.log"));
}

// Listed files under the manifest's own names, its temporary one too, are stored under other
// names and are still there, whole, once the manifest is written.
TEST_F(CrashFilesTest, ListedFilesUnderTheManifestsNamesSurviveItsWriting) {
  ASSERT_TRUE(testfiles::WriteAll(temp_path_ + L"\\manifest.json.new", "listed new"));
  ASSERT_TRUE(testfiles::WriteAll(temp_path_ + L"\\manifest.json", "listed"));
  CopyCrashFiles({Listed(L"manifest.json.new", temp_path_ + L"\\manifest.json.new"),
                  Listed(L"MANIFEST.JSON", temp_path_ + L"\\manifest.json")},
                 temp_, report_folder_, &taken_, &report_);
  ASSERT_TRUE(WriteManifestInFolder(report_folder_, BuildManifest(report_), false));
  ASSERT_EQ(report_.files.size(), 2u);
  const char* const contents[] = {"listed new", "listed"};
  for (size_t i = 0; i < 2; ++i) {
    const ReportFile& file = report_.files[i];
    EXPECT_TRUE(file.copied) << i;
    EXPECT_NE(pathtext::Lowered(file.stored_name), L"manifest.json.new") << i;
    EXPECT_NE(pathtext::Lowered(file.stored_name), L"manifest.json") << i;
    EXPECT_EQ(testfiles::ReadAll(report_path_ + L"\\" + file.stored_name), contents[i]) << i;
  }
}

// A listed file that grows between its check and its copy (the host may still write it) is held
// to the free-space reserve all the same: the copy stops at the reserve and nothing of it stays.
TEST_F(CrashFilesTest, AListedFileThatGrowsWhileCopiedStopsAtTheFreeSpaceReserve) {
  static std::wstring growing;
  growing = temp_path_ + L"\\growing.log";
  ASSERT_TRUE(testfiles::WriteAll(growing, std::string(1000, 'a')));
  CrashFileBounds bounds;
  bounds.reserve = 1000;
  // The free space is asked for after the file's size is known, before its copy: the file grows
  // there, past what the drive can take above the reserve.
  bounds.free_space = [](const safefiles::Folder&, uint64_t* bytes) {
    const HANDLE file = CreateFileW(growing.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string more(300 * 1024, 'b');
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) {
      WriteFile(file, more.data(), static_cast<DWORD>(more.size()), &written, nullptr);
      CloseHandle(file);
    }
    *bytes = 1000 + 64 * 1024;  // room for 64 KiB above the reserve
    return true;
  };
  CopyCrashFiles({Listed(L"growing.log", growing)}, temp_, report_folder_, &taken_, &report_, bounds);
  ASSERT_EQ(report_.files.size(), 1u);
  EXPECT_FALSE(report_.files[0].copied);
  EXPECT_EQ(report_.files[0].refusal, kRefusedNoSpace);
  EXPECT_FALSE(testfiles::Exists(report_path_ + L"\\growing.log"));
}

struct BoundCase {
  const char* name;
  std::vector<uint64_t> sizes;    // the listed files, in order
  uint64_t free_space;            // on the report's drive
  std::vector<const char*> refusals;  // each file's, "" for a copy
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class CrashFileBoundsTest : public CrashFilesTest, public testing::WithParamInterface<BoundCase> {};

// Small bounds stand in for the real ones: each file's size, the total, the free space.
TEST_P(CrashFileBoundsTest, FilesPastABoundAreRefusedAndNothingOfThemWritten) {
  const BoundCase& c = GetParam();
  std::vector<CrashFileEntry> entries;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    const std::wstring name = L"f" + std::to_wstring(i) + L".bin";
    ASSERT_TRUE(testfiles::WriteAll(temp_path_ + L"\\" + name, std::string(static_cast<size_t>(c.sizes[i]), 'x')));
    entries.push_back(Listed(name, temp_path_ + L"\\" + name));
  }
  CrashFileBounds bounds;
  bounds.per_file = 100;
  bounds.total = 250;
  bounds.reserve = 10;
  // The drive's free space less what the copies took so far.
  static uint64_t free_space = 0;
  free_space = c.free_space;
  bounds.free_space = [](const safefiles::Folder& folder, uint64_t* bytes) {
    uint64_t used = 0;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder.path(), error)) used += item.file_size(error);
    *bytes = free_space - used;
    return true;
  };
  CopyCrashFiles(entries, temp_, report_folder_, &taken_, &report_, bounds);
  ASSERT_EQ(report_.files.size(), c.refusals.size());
  for (size_t i = 0; i < c.refusals.size(); ++i) {
    const ReportFile& file = report_.files[i];
    EXPECT_EQ(file.refusal, c.refusals[i]) << i;
    EXPECT_EQ(file.copied, c.refusals[i][0] == '\0') << i;
    EXPECT_EQ(testfiles::Exists(report_path_ + L"\\" + file.stored_name), file.copied) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, CrashFileBoundsTest, testing::Values(
    BoundCase{"AllWithin", {100, 100, 50}, 1000, {"", "", ""}},
    BoundCase{"OneTooLarge", {101, 20}, 1000, {kRefusedTooLarge, ""}},
    BoundCase{"TotalPassed", {90, 90, 90, 60}, 1000, {"", "", kRefusedTotal, ""}},
    BoundCase{"TooLittleSpace", {50, 50}, 100, {"", kRefusedNoSpace}}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// The library lists at most 25 files: a data file listing more gives the first 25 and a note.
TEST(ListedCrashFilesTest, NoMoreThanTheLibrarys25AreTaken) {
  std::string text = "{\r\n\"crashfiles\": [\r\n";
  for (int i = 0; i < 30; ++i) {
    if (i != 0) text += ",\r\n";
    text += "{\r\n\"zipname\": \"f" + std::to_string(i) + "\",\r\n\"fullpath\": \"C:\\\\t\\\\f" + std::to_string(i) +
            "\",\r\n\"mark_delete\": false,\r\n\"archive_target\": \"all_dumps\",\r\n\"priority\": \"high\"}";
  }
  text += "]\r\n}\r\n";
  const DataFile data = ParseDataFile(text);
  ASSERT_EQ(data.files.size(), kMaxListedCrashFiles);
  EXPECT_EQ(data.files.back().zipname, L"f24");
  bool noted = false;
  for (const std::string& note : data.notes) noted = noted || note.find("more than 25") != std::string::npos;
  EXPECT_TRUE(noted);
}

}  // namespace
