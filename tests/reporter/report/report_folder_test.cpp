#include "report/report_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "report/crash_files.h"
#include "test_files.h"

namespace {

constexpr wchar_t kName[] = L"20240105-070809004";

TEST(ReportFolderTest, WritableCrashReportFolderIsTheFirstChoice) {
  const std::wstring root = testfiles::FreshFolder();
  const FolderChoice first = ChooseReportFolder(root + L"\\reports", root + L"\\temp", kName, false);
  EXPECT_FALSE(first.fallback);
  EXPECT_EQ(first.folder, root + L"\\reports\\" + kName);
  EXPECT_EQ(first.intended, first.folder);
  EXPECT_TRUE(testfiles::Exists(first.folder));

  // A second report of the same time code does not mix with the first.
  const FolderChoice second = ChooseReportFolder(root + L"\\reports", root + L"\\temp", kName, false);
  EXPECT_EQ(second.folder, root + L"\\reports\\" + kName + L"-2");

  const FolderChoice full = ChooseReportFolder(root + L"\\reports\\", root + L"\\temp", kName, true);
  EXPECT_FALSE(full.fallback);
  EXPECT_EQ(full.folder, root + L"\\reports\\fulldump\\" + kName);
}

TEST(ReportFolderTest, UnwritableCrashReportFolderFallsBackToTheTempFolder) {
  const std::wstring root = testfiles::FreshFolder();
  const std::wstring blocked = root + L"\\reports";
  ASSERT_TRUE(testfiles::WriteAll(blocked, "a file where the folder should be"));
  CreateDirectoryW((root + L"\\temp").c_str(), nullptr);

  const FolderChoice choice = ChooseReportFolder(blocked, root + L"\\temp", kName, false);
  EXPECT_TRUE(choice.fallback);
  EXPECT_EQ(choice.intended, blocked + L"\\" + kName);
  EXPECT_EQ(choice.folder, root + L"\\temp\\crash_report");
  EXPECT_TRUE(testfiles::Exists(choice.folder));
}

TEST(ReportFolderTest, WithBothUnwritableTheLastResortIsTheUsersTemp) {
  const std::wstring root = testfiles::FreshFolder();
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\reports", "x"));
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\temp", "x"));
  const FolderChoice choice = ChooseReportFolder(root + L"\\reports", root + L"\\temp", kName, false, root + L"\\user");
  EXPECT_TRUE(choice.fallback);
  EXPECT_EQ(choice.folder, root + L"\\user\\bootstrappercrashhandler\\" + kName);
}

TEST(ReportFolderTest, NamesAreMadeSafe) {
  EXPECT_EQ(ReportFolderName(L"20240105-070809004"), L"20240105-070809004");
  EXPECT_EQ(ReportFolderName(L"..\\..\\evil"), L"______evil");
  EXPECT_EQ(ReportFolderName(L"").size(), 18u);

  const struct {
    const wchar_t* zipname;
    const wchar_t* fullpath;
    const wchar_t* stored;
  } cases[] = {
      {L"info.json", L"C:\\t\\info.json", L"info.json"},
      {L"..\\..\\evil.txt", L"C:\\t\\x", L"evil.txt"},
      {L"sub/dir/name.log", L"C:\\t\\x", L"name.log"},
      {L"", L"C:\\t\\fallback.txt", L"fallback.txt"},
      {L"..", L"C:\\t\\up.txt", L"up.txt"},
      {L"a:b*c?.txt", L"C:\\t\\x", L"a_b_c_.txt"},
      {L"CON", L"C:\\t\\x", L"_CON"},
      {L"lpt1.txt", L"C:\\t\\x", L"_lpt1.txt"},
      {L"trailing. ", L"C:\\t\\x", L"trailing"},
      {L"...", L"", L"crashfile"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.zipname, c.fullpath), c.stored) << c.zipname;
}

TEST(ReportFolderNameTest, OnlyTimeCodeNamesCount) {
  const struct {
    const wchar_t* name;
    bool report;
  } cases[] = {
      {L"20240105-070809004", true}, {L"20240105-070809004-2", true}, {L"20240105-070809004-123", true},
      {L"fulldump", false},          {L"uploaded", false},            {L"20240105-070809004-", false},
      {L"20240105-070809004-1234", false}, {L"20240105070809004", false}, {L"2024010-0708090045", false},
      {L"20240105-07080900a", false}, {L"20240105-070809004x", false},  {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReportFolderName(c.name), c.report) << c.name;
}

}  // namespace
