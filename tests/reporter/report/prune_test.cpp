#include "report/prune.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_files.h"
#include "unix_links.h"

namespace {

// A report folder's name for the n-th of a series.
std::wstring ReportName(int n) {
  wchar_t name[32];
  std::swprintf(name, 32, L"20240105-07%02d09004", n);
  return name;
}

bool SetLastWriteTime(const std::wstring& path, uint64_t ticks) {
  HANDLE folder = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = SetFileTime(folder, nullptr, nullptr, &time);
  CloseHandle(folder);
  return ok != FALSE;
}

// A day in 2024, in FILETIME ticks, plus `minutes`.
uint64_t Ticks(int minutes) { return 133490000000000000ull + static_cast<uint64_t>(minutes) * 600000000ull; }

class PruneTest : public testing::Test {
 protected:
  void SetUp() override { root_ = testfiles::FreshFolderWithLinks(); reports_ = root_ + L"\\crash_reports"; CreateDirectoryW(reports_.c_str(), nullptr); }

  // Report n in `folder` (the crash report folder unless told), its age rank given by `minutes`
  // (larger is newer), holding one file.
  std::wstring MakeReport(int n, int minutes, const std::wstring& folder = L"") {
    const std::wstring path = (folder.empty() ? reports_ : folder) + L"\\" + ReportName(n);
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    EXPECT_TRUE(testfiles::WriteAll(path + L"\\manifest.json", "{}"));
    EXPECT_TRUE(SetLastWriteTime(path, Ticks(minutes)));
    return path;
  }

  std::wstring root_, reports_;
};

TEST_F(PruneTest, KeepsTheNewestThirtyByLastWriteTime) {
  // Names and times run in opposite directions, so that a sort by name would remove the wrong ones.
  for (int n = 0; n < 35; ++n) MakeReport(n, 100 - n);
  CreateDirectoryW((reports_ + L"\\fulldump").c_str(), nullptr);
  CreateDirectoryW((reports_ + L"\\uploaded").c_str(), nullptr);
  CreateDirectoryW((reports_ + L"\\something_else").c_str(), nullptr);
  testfiles::WriteAll(reports_ + L"\\20240105-070009004.txt", "a file with a report's name is no report");
  SetLastWriteTime(reports_ + L"\\fulldump", Ticks(0));
  SetLastWriteTime(reports_ + L"\\uploaded", Ticks(0));

  EXPECT_EQ(PruneReports(reports_, kReportsKept, reports_ + L"\\" + ReportName(0)), 5u);
  for (int n = 0; n < 35; ++n) {
    EXPECT_EQ(testfiles::Exists(reports_ + L"\\" + ReportName(n)), n < 30) << n;
  }
  EXPECT_TRUE(testfiles::Exists(reports_ + L"\\fulldump"));
  EXPECT_TRUE(testfiles::Exists(reports_ + L"\\uploaded"));
  EXPECT_TRUE(testfiles::Exists(reports_ + L"\\something_else"));
  EXPECT_TRUE(testfiles::Exists(reports_ + L"\\20240105-070009004.txt"));

  EXPECT_EQ(PruneReports(reports_, kReportsKept, L""), 0u) << "a second pass finds nothing to do";
}

TEST_F(PruneTest, TheReportJustWrittenStaysEvenWhenItLooksOldest) {
  for (int n = 0; n < 31; ++n) MakeReport(n, 100 + n);
  const std::wstring current = reports_ + L"\\" + ReportName(0);  // the oldest by time
  EXPECT_EQ(PruneReports(reports_, kReportsKept, current), 1u);
  EXPECT_TRUE(testfiles::Exists(current));
  EXPECT_FALSE(testfiles::Exists(reports_ + L"\\" + ReportName(1)));
}

TEST_F(PruneTest, ReadOnlyContentIsRemovedToo) {
  for (int n = 0; n < 31; ++n) MakeReport(n, 100 + n);
  const std::wstring oldest = reports_ + L"\\" + ReportName(0);
  ASSERT_TRUE(CreateDirectoryW((oldest + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(oldest + L"\\sub\\locked.txt", "x"));
  ASSERT_TRUE(SetFileAttributesW((oldest + L"\\sub\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW((oldest + L"\\sub").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetLastWriteTime(oldest, Ticks(100)));  // adding content made it the newest
  EXPECT_EQ(PruneReports(reports_, kReportsKept, L""), 1u);
  EXPECT_TRUE(testfiles::Exists(reports_ + L"\\" + ReportName(1)));
  EXPECT_FALSE(testfiles::Exists(oldest));
}

// A link to the folder or file `target` at `link`: under Wine a Unix symbolic link, which Wine's
// programs follow as Windows follows a junction; on Windows a symbolic link or else, for a folder, a
// junction. False when this system can make none.
bool MakeLink(const std::wstring& link, const std::wstring& target, bool folder) {
  if (testfiles::MakeUnixLink(target, link)) return true;
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  if (!folder || !CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring substitute = L"\\??\\" + target;
  std::vector<BYTE> buffer(sizeof(DWORD) + 2 * sizeof(WORD) + 4 * sizeof(WORD) + (substitute.size() + target.size() + 2) * 2);
  auto* words = reinterpret_cast<WORD*>(buffer.data());
  *reinterpret_cast<DWORD*>(buffer.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  words[2] = static_cast<WORD>(buffer.size() - 8);                  // ReparseDataLength
  words[4] = 0;                                                      // SubstituteNameOffset
  words[5] = static_cast<WORD>(substitute.size() * 2);               // SubstituteNameLength
  words[6] = static_cast<WORD>(substitute.size() * 2 + 2);           // PrintNameOffset
  words[7] = static_cast<WORD>(target.size() * 2);                   // PrintNameLength
  std::memcpy(words + 8, substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(reinterpret_cast<BYTE*>(words + 8) + substitute.size() * 2 + 2, target.c_str(), (target.size() + 1) * 2);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  nullptr, 0, &returned, nullptr);
  CloseHandle(handle);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok != FALSE;
}

TEST_F(PruneTest, LinksAreRemovedAsLinksNeverFollowed) {
  const std::wstring outside = root_ + L"\\outside";
  const std::wstring empty_outside = root_ + L"\\outside_empty";
  const std::wstring outside_file = root_ + L"\\outside_file.txt";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(empty_outside.c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(outside + L"\\precious.txt", "must survive"));
  ASSERT_TRUE(testfiles::WriteAll(outside_file, "must survive too"));

  for (int n = 3; n < 33; ++n) MakeReport(n, 100 + n);
  // The two oldest reports are links, to a full and to an empty folder; the third oldest holds a
  // folder link and a file link among its files.
  ASSERT_TRUE(MakeLink(reports_ + L"\\" + ReportName(0), outside, true));
  ASSERT_TRUE(MakeLink(reports_ + L"\\" + ReportName(1), empty_outside, true));
  SetLastWriteTime(reports_ + L"\\" + ReportName(0), Ticks(1));
  SetLastWriteTime(reports_ + L"\\" + ReportName(1), Ticks(2));
  const std::wstring holder = MakeReport(2, 50);
  ASSERT_TRUE(MakeLink(holder + L"\\inner_link", outside, true));
  ASSERT_TRUE(MakeLink(holder + L"\\file_link.txt", outside_file, false));
  SetLastWriteTime(holder, Ticks(50));

  // On Windows the links go as links (all three reports removed); Wine cannot remove a Unix link
  // without following it, so there they stay. Either way nothing behind them is touched.
  PruneReports(reports_, kReportsKept, L"");
  EXPECT_EQ(testfiles::ReadAll(outside + L"\\precious.txt"), "must survive");
  EXPECT_EQ(testfiles::ReadAll(outside_file), "must survive too");
  EXPECT_TRUE(testfiles::Exists(empty_outside));
  for (int n = 3; n < 33; ++n) EXPECT_TRUE(testfiles::Exists(reports_ + L"\\" + ReportName(n))) << n;
  EXPECT_FALSE(testfiles::Exists(holder + L"\\manifest.json")) << "the holder's own file goes";
}

TEST_F(PruneTest, AReportFolderReachedThroughALinkIsNotPruned) {
  // The crash report folder itself made a link to a folder of 31 report-named folders elsewhere.
  const std::wstring elsewhere = root_ + L"\\elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  for (int n = 0; n < 31; ++n) MakeReport(n, 100 + n, elsewhere);
  const std::wstring linked = root_ + L"\\linked_reports";
  ASSERT_TRUE(MakeLink(linked, elsewhere, true));

  EXPECT_EQ(PruneReports(linked, kReportsKept, L""), 0u);
  for (int n = 0; n < 31; ++n) EXPECT_TRUE(testfiles::Exists(elsewhere + L"\\" + ReportName(n))) << n;
}

}  // namespace
