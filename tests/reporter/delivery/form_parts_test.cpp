#include "delivery/form_parts.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "delivery/report_fixture.h"
#include "report/manifest_file.h"
#include "test_files.h"

namespace {

TEST(UploadBodyTest, NoProfilePathGoesOutInAField) {
  EXPECT_EQ(WithoutProfilePath(L"C:\\Users\\Ada Lovelace\\AppData\\Local\\game\\x.log", L"C:\\Users\\Ada Lovelace"),
            L"%USERPROFILE%\\AppData\\Local\\game\\x.log");
  EXPECT_EQ(WithoutProfilePath(L"c:\\users\\ada lovelace\\x", L"C:\\Users\\Ada Lovelace"), L"%USERPROFILE%\\x");
  EXPECT_EQ(WithoutProfilePath(L"D:\\Users\\bob\\saves and E:\\users\\eve", L"C:\\Users\\Ada"),
            L"D:\\Users\\<user>\\saves and E:\\users\\<user>");
  EXPECT_EQ(WithoutProfilePath(L"no path here", L"C:\\Users\\Ada"), L"no path here");
}

TEST(UploadBodyTest, TheReportGoesAsFieldsTheMinidumpAndTheListedFiles) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const std::vector<FormPart> parts = ReportParts(folder, manifest, {{L"prod", L"Game"}}, false);
  std::vector<std::string> names;
  for (const FormPart& part : parts) names.push_back(part.name + (part.file ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"gamemode", "save_folder", "user_id", "time_code", "exception_code",
                                             "exception_address", "exe_name", "build_kind", "platform",
                                             "version_library", "version_app", "prod", "upload_file_minidump*",
                                             "game.log*"}));
  auto value = [&](const std::string& name) {
    for (const FormPart& part : parts) {
      if (part.name == name) return part.data;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("save_folder"), "C:\\Users\\<user>\\AppData\\Local\\game\\saves");
  EXPECT_EQ(value("user_id"), "1234");
  EXPECT_EQ(value("exception_code"), "0xC0000005");
  EXPECT_EQ(value("exception_address"), "0x0000000140001557");
  EXPECT_EQ(value("build_kind"), "ship");
  EXPECT_EQ(value("upload_file_minidump"), "MDMP\x01\x02\x03\x04");
  EXPECT_EQ(value("game.log"), "log text");
  for (const FormPart& part : parts) {
    if (part.name == "upload_file_minidump") {
      EXPECT_EQ(part.filename, "minidump.dmp");
    }
  }

  const std::vector<FormPart> alone = ReportParts(folder, manifest, {}, true);
  EXPECT_EQ(alone.back().name, "upload_file_minidump");
  for (const FormPart& part : alone) EXPECT_NE(part.name, "game.log");

  // A full-memory dump never goes out.
  const std::wstring full = ReportFolder(true);
  ASSERT_TRUE(ReadManifestFile(full, &manifest));
  for (const FormPart& part : ReportParts(full, manifest, {}, false)) EXPECT_NE(part.name, "upload_file_minidump");
}

// A report folder is writable by the player's other programs: a manifest planted there may name
// files outside the folder. Only plain names inside the report folder are ever read and sent.
TEST(UploadBodyTest, AManifestNamingFilesOutsideTheReportSendsNoneOfThem) {
  const std::wstring root = testfiles::FreshFolder();
  const std::wstring folder = root + L"\\20240105-070809004";
  CreateDirectoryW(folder.c_str(), nullptr);
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\secret.txt", "the player's secret"));
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\secret.dmp", "MDMP the player's secret"));
  const std::string absolute = testfiles::Narrow(root + L"\\secret.txt");
  std::string escaped;
  for (const char c : absolute) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string manifest =
      "{\"time_code\": \"20240105-070809004\", \"dump\": {\"written\": true, \"kind\": \"mini\", \"file\": "
      "\"..\\\\secret.dmp\"}, \"files\": [{\"copied\": true, \"file\": \"..\\\\secret.txt\"}, {\"copied\": true, "
      "\"file\": \"" + escaped + "\"}, {\"copied\": true, \"file\": \"../secret.txt\"}]}";
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\manifest.json", manifest));
  JsonValue read;
  ASSERT_TRUE(ReadManifestFile(folder, &read));
  for (const FormPart& part : ReportParts(folder, read, {}, false)) {
    EXPECT_FALSE(part.file) << part.name;
    EXPECT_EQ(part.data.find("secret"), std::string::npos) << part.name;
  }
}

// Each server's form: the same report under the part names that server reads, and the fields it
// implies unless the settings name them.
TEST(UploadBodyTest, EachServerGetsTheReportUnderThePartNamesItReads) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const struct {
    ServerKind server;
    std::vector<std::pair<std::wstring, std::wstring>> fields;
    std::vector<std::string> tail;  // the parts after version_app
  } cases[] = {
      {ServerKind::kBreakpad, {}, {"upload_file_minidump*", "game.log*"}},
      {ServerKind::kSentry, {}, {"upload_file_minidump*", "game.log*"}},
      {ServerKind::kSocorro, {{L"ProductName", L"Korvalis"}}, {"ProductName", "upload_file_minidump*", "game.log*"}},
      {ServerKind::kBacktrace, {}, {"upload_file_minidump*", "attachment_game.log*"}},
      {ServerKind::kBugSplat, {{L"database", L"db"}}, {"database", "format=minidump", "upload_file_minidump*", "game.log*"}},
      {ServerKind::kBugSplat, {{L"format", L"minidump"}}, {"format=minidump", "upload_file_minidump*", "game.log*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(PresetOf(c.server).name));
    const std::vector<FormPart> parts = ReportParts(folder, manifest, c.fields, false, c.server);
    std::vector<std::string> tail;
    bool after = false;
    for (const FormPart& part : parts) {
      if (after) tail.push_back(part.name + (part.file ? "*" : part.name == "format" ? "=" + part.data : ""));
      after = after || part.name == "version_app";
    }
    EXPECT_EQ(tail, c.tail);
    for (const FormPart& part : parts) {
      if (part.file && part.name != "upload_file_minidump") {
        EXPECT_EQ(part.filename, "game.log");
      }
    }
  }
}

}  // namespace
