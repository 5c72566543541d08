#include "folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crash_handler_test_support.h"

namespace {

using chtest::CrashHandlerTest;
namespace fs = std::filesystem;

using FoldersTest = CrashHandlerTest;

std::wstring Wide(const char* text) { return testfiles::Widen(text); }

// An earlier run's folder as the library made it: the folder and its marker.
void MakeRunFolder(const std::wstring& folder) {
  fs::create_directories(folder);
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\" + kRunFolderMarkerName, ""));
}

TEST(TimeCodeTest, CalendarFieldsAreZeroPadded) {
  const SYSTEMTIME time = {2024, 1, 5, 5, 7, 8, 9, 4};
  char code[32] = {};
  FormatTimeCode(time, code, sizeof code);
  EXPECT_STREQ(code, "20240105-070809004");
}

TEST(TimeCodeTest, ACodeHeldByAnotherProcessIsSkippedByTheMillisecond) {
  // Codes of 2024-01-05 07:08:09.999 and 07:08:10.000 are taken by "other processes".
  const HANDLE first = CreateMutexA(nullptr, FALSE, "Local\\bootstrapper-timecode-20240105-070809999");
  const HANDLE second = CreateMutexA(nullptr, FALSE, "Local\\bootstrapper-timecode-20240105-070810000");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  char code[32] = {};
  ClaimTimeCode({2024, 1, 5, 5, 7, 8, 9, 999}, code, sizeof code);
  EXPECT_STREQ(code, "20240105-070810001");
  // The claim is held: the same name now already exists.
  const HANDLE again = CreateMutexA(nullptr, FALSE, "Local\\bootstrapper-timecode-20240105-070810001");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(FoldersTest, TextsAreComputedOnceAndKept) {
  const std::string code = GetTimeCode();
  EXPECT_TRUE(std::regex_match(code, std::regex(R"(\d{8}-\d{9})"))) << code;
  EXPECT_EQ(std::string(GetSharedMutexName()), "namedMutex-" + code);

  // The run folder's final path, as the held folder lies: no doubled separator after the base.
  const std::wstring temp = GetTempFolder();
  std::wstring base = chtest::TempPath();
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  EXPECT_EQ(temp, base + L"\\Korvalis\\bootstrapper\\" + Wide(code.c_str()));
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_EQ(std::wstring(GetDataFilePath()), temp + L"\\datafile.json");

  // Another TMP, a later clock: the same texts, the same buffers.
  const wchar_t* temp_buffer = GetTempFolder();
  SetEnvironmentVariableW(L"TMP", (temp_ + L"\\elsewhere").c_str());
  Sleep(5);
  EXPECT_EQ(GetTempFolder(), temp_buffer);
  EXPECT_EQ(std::wstring(GetTempFolder()), temp);
  EXPECT_EQ(std::string(GetTimeCode()), code);
  EXPECT_EQ(std::string(GetSharedMutexName()), "namedMutex-" + code);
}

TEST_F(FoldersTest, TempFilePathReportsACut) {
  wchar_t path[kPathCapacity] = {};
  EXPECT_TRUE(BuildTempFilePath(path, kPathCapacity, "info.json"));
  EXPECT_EQ(std::wstring(path), std::wstring(GetTempFolder()) + L"\\info.json");

  const std::string long_name(300, 'n');
  wchar_t cut[kPathCapacity];
  std::fill(std::begin(cut), std::end(cut), L'#');
  EXPECT_FALSE(BuildTempFilePath(cut, kPathCapacity, long_name.c_str()));
  const std::wstring expected = (std::wstring(GetTempFolder()) + L"\\" + Wide(long_name.c_str())).substr(0, 259);
  EXPECT_EQ(std::wstring(cut), expected);
}

// A TMP beyond the temp folder's buffer: its short form where the system gives one (Windows), else
// "Temp" in the local application data (Wine gives no temp path at all then). Never the root of
// the drive, which an empty or cut base would name.
TEST_F(FoldersTest, ALongTmpIsTakenInItsShortFormOrLocalAppDataTemp) {
  std::wstring long_tmp = temp_;
  for (wchar_t name = L'a'; long_tmp.size() < 300; ++name) long_tmp += L"\\" + std::wstring(100, name);
  fs::create_directories(long_tmp);
  ASSERT_TRUE(fs::is_directory(long_tmp));
  SetEnvironmentVariableW(L"TMP", long_tmp.c_str());
  const std::wstring temp = GetTempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_LT(temp.size(), kTempFolderCapacity);
  ASSERT_TRUE(fs::is_directory(temp)) << testfiles::Narrow(temp);
  const fs::path base = fs::path(temp).parent_path().parent_path().parent_path();
  const fs::path local_temp = fs::path(GetCrashReportFolder()).parent_path().parent_path().parent_path() / "Temp";
  EXPECT_TRUE(fs::equivalent(base, long_tmp) || fs::equivalent(base, local_temp)) << testfiles::Narrow(temp);

  wchar_t path[kPathCapacity] = {};
  EXPECT_TRUE(BuildTempFilePath(path, kPathCapacity, "info.json"));
  EXPECT_EQ(std::wstring(path), temp + L"\\info.json");
  EXPECT_EQ(std::wstring(GetDataFilePath()), temp + L"\\datafile.json");
}

TEST_F(FoldersTest, ExecutablePathsKeepTheDoubledSeparators) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\";  // "Z:\...\bin\"
  const std::wstring folder = program.substr(0, 2) + L"\\" + program.substr(2);
  EXPECT_EQ(std::wstring(GetExecutableFolder()), folder);
  EXPECT_EQ(std::wstring(GetCrashHandlerAppPath()), folder + L"\\bootstrappercrashhandler.exe");
  EXPECT_EQ(std::wstring(GetFirstPartyLauncherPath()), folder + L"\\");
  EXPECT_STREQ(GetExecutableName(), "crash_handler_unit_tests.exe");
}

TEST_F(FoldersTest, CrashReportTreeIsCreatedUnderLocalAppData) {
  CreateCrashReportFolders();
  const std::wstring folder = GetCrashReportFolder();
  EXPECT_NE(folder.find(L"\\Korvalis\\bootstrapper\\crash_reports"), std::wstring::npos) << folder;
  EXPECT_EQ(folder.rfind(L"\\crash_reports"), folder.size() - 14);
  EXPECT_TRUE(fs::is_directory(folder + L"\\fulldump"));
  EXPECT_TRUE(fs::is_directory(folder + L"\\uploaded\\failed_attempts"));
  EXPECT_TRUE(chtest::Lines().empty());
}

TEST(CrashReportBaseTest, WithoutTheShellFolderTheTempFolderIsTheBase) {
  wchar_t fallback[kPathCapacity] = {};
  const wchar_t shell[] = L"C:\\users\\x\\AppData\\Local";
  EXPECT_EQ(ChooseCrashReportBase(shell, fallback, kPathCapacity), shell);
  EXPECT_EQ(std::wstring(ChooseCrashReportBase(nullptr, fallback, kPathCapacity)), chtest::TempPath());
}

// Neither the shell's folder nor a temp folder that fits: no base at all, never an empty one, which
// would put the crash report tree at the root of the current drive.
TEST_F(FoldersTest, WithoutTheShellFolderAndATempFolderThereIsNoBase) {
  std::wstring long_tmp = temp_;
  for (wchar_t name = L'a'; long_tmp.size() < 300; ++name) long_tmp += L"\\" + std::wstring(100, name);
  fs::create_directories(long_tmp);
  SetEnvironmentVariableW(L"TMP", long_tmp.c_str());
  SetEnvironmentVariableW(L"TEMP", long_tmp.c_str());
  wchar_t fallback[kPathCapacity] = {};
  EXPECT_EQ(ChooseCrashReportBase(nullptr, fallback, kPathCapacity), nullptr);
  EXPECT_EQ(std::wstring(fallback), L"");
}

struct TrimCase {
  int earlier;     // earlier temp folders
  int listed;      // of them, counted in the message
  int removed;
};

class TrimTest : public FoldersTest, public testing::WithParamInterface<TrimCase> {};

TEST_P(TrimTest, OldestByLastWriteTimeAreRemoved) {
  const TrimCase c = GetParam();
  const std::wstring parent = chtest::TempPath() + L"\\Korvalis\\bootstrapper";
  fs::create_directories(parent);
  for (int i = 0; i < c.earlier; ++i) {
    const std::wstring number = std::to_wstring(1000 + i);
    const std::wstring folder = parent + L"\\20230601-12000" + number;
    MakeRunFolder(folder);
    fs::create_directories(folder + L"\\inner");
    testfiles::WriteAll(folder + L"\\inner\\dump.bin", "dump");
  }
  ASSERT_TRUE(testfiles::WriteAll(parent + L"\\loose.txt", "not a folder"));
  std::map<std::wstring, int> minutes;
  std::vector<std::wstring> listing;  // the listing order the library sees
  // The times are a permutation of the listing order (7919 is prime, so i * 7919 mod n visits every
  // rank once): neither the listing's head nor its tail is the oldest.
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (!entry.is_directory()) continue;
    const int index = static_cast<int>(minutes.size());
    const int age = c.earlier == 0 ? 0 : static_cast<int>((static_cast<long long>(index) * 7919 + 5) % c.earlier);
    minutes[entry.path().wstring()] = age * 7;
    listing.push_back(entry.path().wstring());
    ASSERT_TRUE(testfiles::SetOldWriteTime(entry.path().wstring(), age * 7));
  }
  ASSERT_EQ(static_cast<int>(listing.size()), c.earlier);

  GetTempFolder();

  std::vector<std::wstring> considered(listing.begin(), listing.begin() + c.listed);
  std::sort(considered.begin(), considered.end(),
            [&](const std::wstring& a, const std::wstring& b) { return minutes[a] < minutes[b]; });
  const std::set<std::wstring> expected_gone(considered.begin(), considered.begin() + c.removed);
  for (const std::wstring& folder : listing) {
    EXPECT_EQ(fs::exists(folder), expected_gone.count(folder) == 0) << testfiles::Narrow(folder);
  }
  EXPECT_EQ(testfiles::ReadAll(parent + L"\\loose.txt"), "not a folder");
  EXPECT_TRUE(fs::is_directory(GetTempFolder()));

  const std::string count_line = "Number of files found for [" + testfiles::Narrow(parent) + "]: " +
                                 std::to_string(c.listed) + " / 15. ";
  const auto lines = chtest::Lines();
  ASSERT_FALSE(lines.empty());
  if (c.removed == 0) {
    EXPECT_EQ(lines[0].text, count_line + "Not necessary to delete some files.\n");
    EXPECT_EQ(lines.size(), 1u);
  } else {
    EXPECT_EQ(lines[0].text, count_line + "Deleting oldest files:\n");
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + c.removed));
    std::set<std::wstring> logged;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, 1);
      std::smatch match;
      ASSERT_TRUE(std::regex_match(lines[i].text, match, std::regex(R"(Folder deleted: \[(.*)\]\n)"))) << lines[i].text;
      logged.insert(testfiles::Widen(match[1]));
    }
    EXPECT_EQ(logged, expected_gone);
  }
  EXPECT_EQ(lines[0].level, 1);
}

INSTANTIATE_TEST_SUITE_P(EarlierFolders, TrimTest,
                         testing::Values(TrimCase{0, 0, 0}, TrimCase{15, 15, 0}, TrimCase{20, 20, 5},
                                         TrimCase{40, 32, 17}),
                         [](const testing::TestParamInfo<TrimCase>& info) {
                           return "Earlier" + std::to_string(info.param.earlier);
                         });

// What an old run folder holds decides whether the trim takes it whole: folders to 15 levels below
// it go with it; a folder 16 levels down, or a read-only file, keeps it (and its "Folder deleted"
// line) where it is.
struct HeldContentCase {
  const char* name;
  int levels;      // nested folders below the run folder, a file in the deepest
  bool read_only;  // that file read-only
  bool removed;
};

void PrintTo(const HeldContentCase& c, std::ostream* out) { *out << c.name; }

class TrimContentTest : public FoldersTest, public testing::WithParamInterface<HeldContentCase> {};

TEST_P(TrimContentTest, ARunFolderGoesOnlyWithAllItHolds) {
  const HeldContentCase c = GetParam();
  const std::wstring parent = chtest::TempPath() + L"\\Korvalis\\bootstrapper";
  fs::create_directories(parent);
  const std::wstring oldest = parent + L"\\20230601-120000000";
  MakeRunFolder(oldest);
  std::wstring deepest = oldest;
  for (int i = 0; i < c.levels; ++i) deepest += L"\\a";
  fs::create_directories(deepest);
  const std::wstring file = deepest + L"\\dump.bin";
  ASSERT_TRUE(testfiles::WriteAll(file, "dump"));
  if (c.read_only) ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(testfiles::SetOldWriteTime(oldest, 0));
  for (int i = 0; i < static_cast<int>(kTempFoldersKept); ++i) {
    const std::wstring folder = parent + L"\\20230601-1200001" + std::to_wstring(10 + i);
    MakeRunFolder(folder);
    ASSERT_TRUE(testfiles::SetOldWriteTime(folder, 10 + i));
  }

  GetTempFolder();

  EXPECT_EQ(fs::exists(oldest), !c.removed);
  const std::string text = chtest::AllText();
  EXPECT_EQ(text.find("Folder deleted: [" + testfiles::Narrow(oldest) + "]") != std::string::npos, c.removed) << text;
  if (c.read_only) SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Contents, TrimContentTest,
                         testing::Values(HeldContentCase{"Shallow", 1, false, true},
                                         HeldContentCase{"FifteenDown", 15, false, true},
                                         HeldContentCase{"SixteenDown", 16, false, false},
                                         HeldContentCase{"ReadOnlyFile", 1, true, false}),
                         [](const testing::TestParamInfo<HeldContentCase>& info) {
                           return std::string(info.param.name);
                         });

// TMP pointed at a tree that someone else made (an administrator's, which a process of the player
// cannot write into): folders of the runs' names there, old and past the count, are not the
// library's, and none of them is removed.
TEST_F(FoldersTest, FoldersOfTheRightNameThatTheLibraryDidNotMakeAreNotTrimmed) {
  const std::wstring parent = chtest::TempPath() + L"\\Korvalis\\bootstrapper";
  fs::create_directories(parent);
  std::vector<std::wstring> folders;
  for (int i = 0; i < 20; ++i) {
    folders.push_back(parent + L"\\20230601-1200020" + std::to_wstring(10 + i));
    fs::create_directories(folders.back());
    ASSERT_TRUE(testfiles::WriteAll(folders.back() + L"\\keep.txt", "administrators only"));
    ASSERT_TRUE(testfiles::SetOldWriteTime(folders.back(), i));
  }

  GetTempFolder();

  for (const std::wstring& folder : folders) {
    EXPECT_EQ(testfiles::ReadAll(folder + L"\\keep.txt"), "administrators only") << testfiles::Narrow(folder);
  }
  const std::string text = chtest::AllText();
  EXPECT_EQ(text.find("Folder deleted"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(GetTempFolder()));
}

// A run that is still live holds its time-code claim: its folder is left out of the count and kept,
// however old it is; the others are trimmed to 15 as before.
TEST_F(FoldersTest, AFolderWhoseRunIsLiveIsNeitherCountedNorRemoved) {
  const std::wstring parent = chtest::TempPath() + L"\\Korvalis\\bootstrapper";
  fs::create_directories(parent);
  std::vector<std::wstring> folders;  // oldest first
  for (int i = 0; i < 17; ++i) {
    folders.push_back(parent + L"\\20230601-1200030" + std::to_wstring(10 + i));
    MakeRunFolder(folders.back());
    ASSERT_TRUE(testfiles::SetOldWriteTime(folders.back(), i));
  }
  // Claims are the user's named objects, seen by every case running meanwhile: a code that no other
  // case's folders take, so that no trim elsewhere finds it live.
  const std::string live_code = "20230601-120003010";
  const HANDLE claim = CreateMutexA(nullptr, FALSE, ("Local\\bootstrapper-timecode-" + live_code).c_str());
  ASSERT_NE(claim, nullptr);

  GetTempFolder();
  CloseHandle(claim);

  EXPECT_TRUE(fs::exists(folders[0]));   // live: kept
  EXPECT_FALSE(fs::exists(folders[1]));  // the oldest of the 16 others
  for (size_t i = 2; i < folders.size(); ++i) EXPECT_TRUE(fs::exists(folders[i])) << i;
  const std::string text = chtest::AllText();
  EXPECT_NE(text.find("]: 16 / 15. Deleting oldest files:\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(live_code + "]"), std::string::npos) << text;
}

// The build prepares link_fixture/tmp/Korvalis/bootstrapper/old-link, a symbolic link to
// link_fixture/outside (Wine creates no links itself; it shows this Unix one as a reparse point).
std::wstring LinkFixture() {
  std::wstring path = L"Z:" + testfiles::Widen(CRASH_HANDLER_LINK_FIXTURE);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

TEST(TrimLinkTest, ALinkInsideTheTreeIsNeverFollowed) {
  const std::wstring fixture = LinkFixture();
  const std::wstring parent = fixture + L"\\tmp\\Korvalis\\bootstrapper";
  const std::wstring link = parent + L"\\old-link";
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the link fixture is made by the build; build again";
  }
  // Leave only the link from earlier runs, then add 16 real folders, all newer than the link.
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().wstring() == link) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  std::vector<std::wstring> folders;
  for (int i = 0; i < 16; ++i) {
    folders.push_back(parent + L"\\real-" + std::to_wstring(i));
    MakeRunFolder(folders.back());
    ASSERT_TRUE(testfiles::SetOldWriteTime(folders.back(), 100 + i));
  }
  ASSERT_TRUE(testfiles::SetOldWriteTime(fixture + L"\\outside", 1));  // what the listing sees through the link
  SetEnvironmentVariableW(L"TMP", (fixture + L"\\tmp").c_str());
  chtest::ClearLog();
  library_state.log_sink = chtest::CaptureLog;

  GetTempFolder();

  EXPECT_EQ(testfiles::ReadAll(fixture + L"\\outside\\keep.txt"), "outside the tree");
  EXPECT_FALSE(fs::exists(folders[0]));  // the oldest real folder
  for (size_t i = 1; i < folders.size(); ++i) EXPECT_TRUE(fs::exists(folders[i]));
  const std::string text = chtest::AllText();
  // The link is no folder the library made: not counted.
  EXPECT_NE(text.find("]: 16 / 15. Deleting oldest files:\n"), std::string::npos) << text;
  // Windows removes the link itself; Wine cannot remove a Unix link and keeps it. Either way
  // only a link that is gone is reported.
  const bool link_gone = GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
  EXPECT_EQ(text.find("Folder deleted: [" + testfiles::Narrow(link) + "]\n") != std::string::npos, link_gone);
}

}  // namespace
