#include "report/manifest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "json/json_reader.h"
#include "log/reporter_log.h"
#include "report/manifest_file.h"
#include "safe_files.h"
#include "test_files.h"
#include "unix_links.h"

namespace {

// Texts that a manifest must carry through intact: quotes, backslashes, solidus, controls, UTF-8.
const std::wstring kAwkward = L"C:\\Temp\\\"quoted\"/x\ty\r\nz\x01\x1f \u00e9\u65e5\U0001F600";

CrashReport SampleReport() {
  CrashReport report;
  report.folder = L"C:\\reports\\20240105-070809004";
  report.time_code = L"20240105-070809004";
  report.project = kAwkward;
  report.host_pid = 4242;
  report.host_exe_name = L"bootstrapper.exe";
  report.first_party_project = kAwkward;
  report.exception.info_read = true;
  report.exception.record_read = true;
  report.exception.code = 0xC0000005;
  report.exception.address = 0x140001234;
  report.exception.info.ThreadId = 77;
  report.dump_requested = true;
  report.dump_name = L"minidump.dmp";
  report.dump.written = true;
  report.dump.size = 123456;
  report.evidence_present = true;
  ReportFile copied;
  copied.entry.zipname = L"info.json";
  copied.entry.fullpath = kAwkward;
  copied.stored_name = L"info.json";
  copied.copied = true;
  copied.size = 321;
  ReportFile missing;
  missing.entry.zipname = L"absent.log";
  missing.entry.fullpath = L"C:\\gone\\absent.log";
  missing.error = 2;
  report.files = {copied, missing};
  JsonValue number;
  number.kind = JsonValue::Kind::kNumber;
  number.text = "3221225477";
  JsonValue odd_number;
  odd_number.kind = JsonValue::Kind::kNumber;
  odd_number.text = "12..3e";
  report.crash_data = {{"exception_code", number}, {"weird", odd_number}};
  report.switches = {L"--opt-allow_dump_generation"};
  report.notes = {"listed file \"absent.log\" is missing", ToUtf8(kAwkward)};
  return report;
}

TEST(ManifestTest, IsStrictJsonWithCrLfLineEnds) {
  const std::string text = BuildManifest(SampleReport());
  JsonValue root;
  const JsonReadResult result = ReadJson(text, &root);
  EXPECT_TRUE(result.complete) << result.problem << "\n" << text;
  EXPECT_EQ(result.irregularities, 0u) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    } else if (c != '\r') {
      ASSERT_GE(c, 0x20) << "raw control character at " << i;
    }
  }
  EXPECT_EQ(text.compare(text.size() - 3, 3, "}\r\n"), 0);
}

TEST(ManifestTest, CarriesTheReportsValuesThrough) {
  JsonValue root;
  ASSERT_TRUE(ReadJson(BuildManifest(SampleReport()), &root).complete);
  EXPECT_EQ(root.Find("project")->text, ToUtf8(kAwkward));
  EXPECT_EQ(root.Find("time_code")->text, "20240105-070809004");
  EXPECT_FALSE(root.Find("fallback")->boolean);
  EXPECT_EQ(root.Find("host")->Find("pid")->text, "4242");
  EXPECT_EQ(root.Find("host")->Find("first_party_project")->text, ToUtf8(kAwkward));
  EXPECT_EQ(root.Find("exception")->Find("code")->text, "0xC0000005");
  EXPECT_EQ(root.Find("exception")->Find("code_value")->text, "3221225477");
  EXPECT_EQ(root.Find("exception")->Find("address")->text, "0x0000000140001234");
  EXPECT_EQ(root.Find("dump")->Find("file")->text, "minidump.dmp");
  const JsonValue* files = root.Find("files");
  ASSERT_EQ(files->items.size(), 2u);
  EXPECT_EQ(files->items[0].Find("source")->text, ToUtf8(kAwkward));
  EXPECT_EQ(files->items[0].Find("size")->text, "321");
  EXPECT_FALSE(files->items[1].Find("copied")->boolean);
  EXPECT_EQ(files->items[1].Find("error")->text, "2");
  EXPECT_EQ(root.Find("crash_data")->Find("exception_code")->kind, JsonValue::Kind::kNumber);
  EXPECT_EQ(root.Find("crash_data")->Find("weird")->text, "12..3e");  // not a number: quoted
  EXPECT_EQ(root.Find("crash_data")->Find("weird")->kind, JsonValue::Kind::kString);
  EXPECT_EQ(root.Find("notes")->items[1].text, ToUtf8(kAwkward));
}

TEST(ManifestTest, FallbackNamesTheIntendedFolderAndEmptyListsStayValid) {
  CrashReport report;
  report.fallback = true;
  report.intended_folder = L"C:\\reports\\x";
  const std::string text = BuildManifest(report);
  JsonValue root;
  const JsonReadResult result = ReadJson(text, &root);
  ASSERT_TRUE(result.complete) << text;
  EXPECT_EQ(result.irregularities, 0u);
  EXPECT_TRUE(root.Find("fallback")->boolean);
  EXPECT_EQ(root.Find("intended_folder")->text, "C:\\reports\\x");
  EXPECT_NE(text.find("\"files\": []"), std::string::npos);
  EXPECT_FALSE(root.Find("exception")->Find("read")->boolean);
  EXPECT_EQ(root.Find("exception")->Find("code"), nullptr);
}

TEST(ManifestTest, QuotingFollowsTheHostsEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"a/b", "\"a\\/b\""},
      {"\n\r\b\t\f", "\"\\n\\r\\b\\t\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out);
  EXPECT_EQ(HexCode(0xC0000005), "0xC0000005");
  EXPECT_EQ(HexCode(7), "0x00000007");
}

TEST(ManifestTest, EachReportGetsItsOwnVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = NewReportId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t at = 0; at < id.size(); ++at) {
      const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      EXPECT_TRUE(dash ? id[at] == '-' : std::isxdigit(static_cast<unsigned char>(id[at])) && !std::isupper(id[at])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// "manifest.json.new" planted in a report folder as a link to a file of someone else's: the stale
// temporary is removed through the held folder, never through the link, and the manifest is still
// written there.
TEST(ManifestFileTest, APlantedTemporaryLinkNeitherDeletesItsTargetNorStopsTheManifest) {
  const std::wstring root = testfiles::FreshFolderWithLinks();
  const std::wstring folder = root + L"\\report";
  const std::wstring outside = root + L"\\outside.txt";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(outside, "administrators only"));
  ASSERT_TRUE(testfiles::MakeUnixLink(outside, folder + L"\\" + kManifestTemporaryName));
  safefiles::Folder held;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(folder, false, &held));
  EXPECT_TRUE(WriteManifestInFolder(held, "{}\r\n", false));
  held.Close();
  EXPECT_EQ(testfiles::ReadAll(outside), "administrators only");
  EXPECT_EQ(testfiles::ReadAll(folder + L"\\" + kManifestName), "{}\r\n");
}

// A rename that fails for another reason than a name taken says the system's own error: over a
// folder of the manifest's name, the manifest is refused access, not given a wrong parameter.
TEST(ManifestFileTest, AFailedRenameLogsTheSystemsOwnError) {
  const std::wstring folder = testfiles::FreshFolder() + L"\\report";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((folder + L"\\" + kManifestName).c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\" + kManifestName + L"\\kept.txt", "kept"));
  ASSERT_FALSE(OpenReporterLog(folder).empty());
  safefiles::Folder held;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(folder, false, &held));
  EXPECT_FALSE(WriteManifestInFolder(held, "{}\r\n", true));
  held.Close();
  CloseReporterLog();
  const std::string log = testfiles::ReadAll(folder + L"\\" + kReporterLogName);
  EXPECT_NE(log.find("could not be renamed to [manifest.json] (" + std::to_string(ERROR_ACCESS_DENIED) + ")."),
            std::string::npos)
      << log;
  EXPECT_EQ(testfiles::ReadAll(folder + L"\\" + kManifestName + L"\\kept.txt"), "kept");
  // The case's folders are checked for strict manifests when it ends: the folder in the way goes.
  EXPECT_TRUE(DeleteFileW((folder + L"\\" + kManifestName + L"\\kept.txt").c_str()));
  EXPECT_TRUE(RemoveDirectoryW((folder + L"\\" + kManifestName).c_str()));
}

}  // namespace
