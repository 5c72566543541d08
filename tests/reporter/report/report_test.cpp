#include "report/report.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "safe_files.h"
#include "test_files.h"

namespace {

constexpr wchar_t kName[] = L"20240105-070809004";

std::string Escaped(const std::wstring& path) {
  std::string out;
  for (const char c : testfiles::Narrow(path)) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string Entry(const char* zipname, const std::wstring& path, bool mark_delete) {
  return std::string("{\r\n\"zipname\": \"") + zipname + "\",\r\n\"fullpath\": \"" + Escaped(path) +
         "\",\r\n\"mark_delete\": " + (mark_delete ? "true" : "false") +
         ",\r\n\"archive_target\": \"all_dumps\",\r\n\"priority\": \"high\"}";
}

// Both stages' parts in the order the reporter runs them.
bool WriteCrashReport(const ReporterOptions& options, HANDLE host, CrashReport* report) {
  BeginCrashReport(options, host, report);
  safefiles::Folder held;
  if (!HoldReportFolder(options, report, &held)) return false;
  std::set<std::wstring> taken = {kManifestName};
  WriteReportDump(options, host, held, &taken, report);
  CollectCrashFiles(options, held, &taken, report);
  return WriteReportManifest(held, *report);
}

// The test process stands in for the host: its own memory holds the exception record.
TEST(WriteCrashReportTest, CollectsTheListedFilesUnderSafeDistinctNames) {
  const std::wstring root = testfiles::FreshFolder();
  const std::wstring temp = root + L"\\temp";
  const std::wstring elsewhere = root + L"\\elsewhere";
  CreateDirectoryW(temp.c_str(), nullptr);
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  for (const wchar_t* name : {L"a.txt", L"b.log", L"c.log", L"d.json", L"e.txt"}) {
    ASSERT_TRUE(testfiles::WriteAll(temp + L"\\" + name, testfiles::Narrow(name)));
  }
  ASSERT_TRUE(testfiles::WriteAll(elsewhere + L"\\kept.txt", "kept"));
  const std::string data_file = "{\r\n\"crashfiles\": [\r\n" + Entry("a.txt", temp + L"\\a.txt", true) + ",\r\n" +
                                Entry("same.log", temp + L"\\b.log", false) + ",\r\n" +
                                Entry("same.log", temp + L"\\c.log", false) + ",\r\n" +
                                Entry("manifest.json", temp + L"\\d.json", false) + ",\r\n" +
                                Entry("..\\\\..\\\\escape.txt", temp + L"\\e.txt", false) + ",\r\n" +
                                Entry("kept.txt", elsewhere + L"\\kept.txt", true) + "]\r\n}\r\n";
  ASSERT_TRUE(testfiles::WriteAll(temp + L"\\datafile.json", data_file));
  ASSERT_TRUE(testfiles::WriteAll(temp + L"\\~crashed", ""));

  static EXCEPTION_RECORD record = {};
  record.ExceptionCode = 0xE0000001;
  record.ExceptionAddress = reinterpret_cast<void*>(0x1234);
  static CrashExceptionInfo info = {};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = reinterpret_cast<uintptr_t>(&info.ExceptionRecord);
  info.ClientPointers = 1;
  info.ExceptionRecord = reinterpret_cast<uintptr_t>(&record);

  ReporterOptions options;
  options.engine_pid = GetCurrentProcessId();
  options.exception_info_addr = reinterpret_cast<uintptr_t>(&info);
  options.folder_crashreport = root + L"\\reports";
  options.folder_temp = temp;
  options.fullpath_datafile = temp + L"\\datafile.json";
  options.time_code = kName;
  CrashReport report;
  ASSERT_TRUE(WriteCrashReport(options, GetCurrentProcess(), &report));

  const std::wstring folder = root + L"\\reports\\" + kName;
  EXPECT_EQ(report.folder, folder);
  EXPECT_TRUE(report.exception.record_read);
  EXPECT_EQ(report.exception.code, 0xE0000001u);
  EXPECT_EQ(report.exception.address, 0x1234u);
  EXPECT_TRUE(report.evidence_present);
  EXPECT_FALSE(report.dump.written);
  ASSERT_EQ(report.files.size(), 6u);
  const wchar_t* stored[] = {L"a.txt", L"same.log", L"same (2).log", L"manifest (2).json", L"escape.txt"};
  const char* contents[] = {"a.txt", "b.log", "c.log", "d.json", "e.txt"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(report.files[i].copied) << i;
    EXPECT_FALSE(report.files[i].refused) << i;
    EXPECT_EQ(report.files[i].stored_name, stored[i]);
    EXPECT_EQ(testfiles::ReadAll(folder + L"\\" + stored[i]), contents[i]) << i;
  }
  EXPECT_FALSE(testfiles::Exists(root + L"\\escape.txt"));
  // Removal as asked, inside the host's temp folder.
  EXPECT_TRUE(report.files[0].source_removed);
  EXPECT_FALSE(testfiles::Exists(temp + L"\\a.txt"));
  // A file elsewhere is refused: neither copied nor removed, and the manifest says why.
  EXPECT_FALSE(report.files[5].copied);
  EXPECT_TRUE(report.files[5].refused);
  EXPECT_EQ(report.files[5].refusal, safefiles::kRefusedOutsideTemp);
  EXPECT_FALSE(report.files[5].source_removed);
  EXPECT_FALSE(testfiles::Exists(folder + L"\\kept.txt"));
  EXPECT_EQ(testfiles::ReadAll(elsewhere + L"\\kept.txt"), "kept");
  const std::string manifest = testfiles::ReadAll(folder + L"\\manifest.json");
  EXPECT_NE(manifest.find("\"refused\": true"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(std::string("\"refusal\": \"") + safefiles::kRefusedOutsideTemp + "\""), std::string::npos);
  EXPECT_NE(testfiles::ReadAll(folder + L"\\manifest.json").find("\"0xE0000001\""), std::string::npos);
}

}  // namespace
