#include "report/data_file.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "log/reporter_log.h"
#include "report/manifest.h"
#include "report/manifest_file.h"
#include "safe_files.h"
#include "test_files.h"

namespace {

// One "crashfiles" entry exactly as the library's writer puts it on disk.
const char kLibraryDataFile[] =
    "{\r\n"
    "\"crashfiles\": [\r\n"
    "{\r\n"
    "\"zipname\": \"info.json\",\r\n"
    "\"fullpath\": \"C:\\\\users\\\\Zo\xC3\xAB\\\\Temp\\\\\xE6\x97\xA5\xE6\x9C\xAC\\\\20240105-070809004\\\\info.json\",\r\n"
    "\"mark_delete\": false,\r\n"
    "\"archive_target\": \"all_dumps\",\r\n"
    "\"priority\": \"mandatory\"}]\r\n"
    "}\r\n";

TEST(DataFileTest, ReadsTheLibrarysExactBytes) {
  const DataFile data = ParseDataFile(kLibraryDataFile);
  EXPECT_TRUE(data.complete);
  EXPECT_EQ(data.irregularities, 0u);
  EXPECT_TRUE(data.notes.empty());
  EXPECT_TRUE(data.keys.empty());
  ASSERT_EQ(data.files.size(), 1u);
  EXPECT_EQ(data.files[0].zipname, L"info.json");
  EXPECT_EQ(data.files[0].fullpath, L"C:\\users\\Zo\u00eb\\Temp\\\u65e5\u672c\\20240105-070809004\\info.json");
  EXPECT_FALSE(data.files[0].mark_delete);
  EXPECT_EQ(data.files[0].archive_target, "all_dumps");
  EXPECT_EQ(data.files[0].priority, "mandatory");
}

TEST(DataFileTest, EmptyListAndRootWithoutMembers) {
  const DataFile empty_list = ParseDataFile("{\r\n\"crashfiles\": []\r\n}\r\n");
  EXPECT_TRUE(empty_list.complete);
  EXPECT_TRUE(empty_list.files.empty());
  EXPECT_TRUE(empty_list.notes.empty());

  const DataFile no_list = ParseDataFile("{\r\n}\r\n");
  EXPECT_TRUE(no_list.complete);
  ASSERT_EQ(no_list.notes.size(), 1u);
  EXPECT_NE(no_list.notes[0].find("no \"crashfiles\""), std::string::npos);
}

TEST(DataFileTest, EveryEscapeOfTheWriterIsUndone) {
  const DataFile data = ParseDataFile(
      "{\r\n\"crashfiles\": [\r\n{\r\n"
      "\"zipname\": \"a\\\"b\\\\c\\/d\\ne\\rf\\bg\\th\\fi\\u00e9\\ud83d\\ude00\",\r\n"
      "\"fullpath\": \"C:\\/x\\\\y\"}]\r\n}\r\n");
  EXPECT_TRUE(data.complete);
  EXPECT_EQ(data.irregularities, 0u);
  ASSERT_EQ(data.files.size(), 1u);
  EXPECT_EQ(data.files[0].zipname, L"a\"b\\c/d\ne\rf\bg\th\fi\u00e9\U0001F600");
  EXPECT_EQ(data.files[0].fullpath, L"C:/x\\y");
}

TEST(DataFileTest, KeysBeforeTheListAreKeptAndEntriesFollowTheirOrder) {
  const DataFile data = ParseDataFile(
      "{\r\n\"error_message\": \"boom\",\r\n\"exception_code\": 3221225477,\r\n\"procstats_gen\": true,\r\n"
      "\"crashfiles\": [\r\n"
      "{\r\n\"zipname\": \"one.txt\",\r\n\"fullpath\": \"C:\\\\one.txt\",\r\n\"mark_delete\": true,\r\n"
      "\"archive_target\": \"fulldump_only\",\r\n\"priority\": \"very_low\"},\r\n"
      "{\r\n\"zipname\": \"two.txt\",\r\n\"fullpath\": \"C:\\\\two.txt\",\r\n\"mark_delete\": false,\r\n"
      "\"archive_target\": \"invalid archive target\",\r\n\"priority\": \"invalid priority\"}]\r\n}\r\n");
  EXPECT_TRUE(data.complete);
  ASSERT_EQ(data.keys.size(), 3u);
  EXPECT_EQ(data.keys[0].first, "error_message");
  EXPECT_EQ(data.keys[1].second.text, "3221225477");
  EXPECT_TRUE(data.keys[2].second.boolean);
  ASSERT_EQ(data.files.size(), 2u);
  EXPECT_EQ(data.files[0].zipname, L"one.txt");
  EXPECT_TRUE(data.files[0].mark_delete);
  EXPECT_EQ(data.files[1].archive_target, "invalid archive target");
}

TEST(DataFileTest, TakesInWhatAStrictReaderWouldRefuse) {
  const DataFile data = ParseDataFile(
      "\xEF\xBB\xBF{\n\"crashfiles\": [\n{\"zipname\": \"a\tb\", \"fullpath\": \"C:\\\\a\", \"priority\": \"low\",},\n]\n}");
  EXPECT_TRUE(data.complete);
  EXPECT_EQ(data.irregularities, 4u);  // the mark, a raw tab, two commas before closers
  ASSERT_EQ(data.files.size(), 1u);
  EXPECT_EQ(data.files[0].zipname, L"a\tb");
}

TEST(DataFileTest, ACutFileKeepsTheEntriesBeforeTheCut) {
  std::string text =
      "{\r\n\"crashfiles\": [\r\n{\r\n\"zipname\": \"one.txt\",\r\n\"fullpath\": \"C:\\\\one.txt\"},\r\n"
      "{\r\n\"zipname\": \"two.txt\",\r\n\"fullpath\": \"C:\\\\tw";
  const DataFile data = ParseDataFile(text);
  EXPECT_FALSE(data.complete);
  ASSERT_EQ(data.files.size(), 1u);
  EXPECT_EQ(data.files[0].zipname, L"one.txt");
  ASSERT_EQ(data.notes.size(), 2u);
  EXPECT_NE(data.notes[0].find("not whole JSON"), std::string::npos);
  EXPECT_NE(data.notes[1].find("cut short"), std::string::npos);
}

TEST(DataFileTest, EntryWithoutPathIsLeftOutWithANote) {
  const DataFile data = ParseDataFile("{\"crashfiles\": [{\"zipname\": \"ghost\"}, {\"fullpath\": \"C:\\\\x.log\"}]}");
  ASSERT_EQ(data.files.size(), 1u);
  EXPECT_EQ(data.files[0].fullpath, L"C:\\x.log");
  EXPECT_TRUE(data.files[0].zipname.empty());
  ASSERT_EQ(data.notes.size(), 1u);
  EXPECT_NE(data.notes[0].find("ghost"), std::string::npos);
}

TEST(DataFileTest, NotJsonAtAllGivesNothingButNotes) {
  for (const char* text : {"", "garbage", "[1, 2]", "{\"crashfiles\": 7}", "{\"crashfiles\": [{"}) {
    const DataFile data = ParseDataFile(text);
    EXPECT_TRUE(data.files.empty()) << text;
    EXPECT_FALSE(data.notes.empty()) << text;
  }
}

TEST(DataFileTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const std::string deep = "{\"crashfiles\": " + std::string(100000, '[');
  const DataFile data = ParseDataFile(deep);
  EXPECT_FALSE(data.complete);
  EXPECT_TRUE(data.files.empty());
}

// The manifest that holds the data file's keys, as the report writes it, read back as the delivery
// reads it: from disk, through the held folder.
bool ManifestReadsBack(const DataFile& data, JsonValue* manifest, size_t* size) {
  CrashReport report;
  report.crash_data = data.keys;
  report.notes = data.notes;
  const std::string text = BuildManifest(report);
  *size = text.size();
  const std::wstring folder = testfiles::FreshFolder();
  safefiles::Folder held;
  return safefiles::OpenVerifiedFolder(folder, false, &held) && WriteManifestInFolder(held, text, false) &&
         ReadManifestIn(held, manifest);
}

bool AnyNoteHas(const DataFile& data, const std::string& part) {
  for (const std::string& note : data.notes) {
    if (note.find(part) != std::string::npos) return true;
  }
  return false;
}

// However deep the data file nests, the manifest that holds its keys one level deeper reads back;
// what lies too deep is left out with a note, and the keys after it are kept.
TEST(DataFileTest, AKeyNestedDeepStillMakesAManifestThatReadsBack) {
  for (const int depth : {62, 63, 64, 70, 5000}) {
    SCOPED_TRACE(depth);
    const std::string nested = std::string(static_cast<size_t>(depth), '[') + "7" + std::string(static_cast<size_t>(depth), ']');
    const DataFile data = ParseDataFile("{\"deep\": " + nested + ", \"after\": 1, \"crashfiles\": []}");
    JsonValue manifest;
    size_t size = 0;
    ASSERT_TRUE(ManifestReadsBack(data, &manifest, &size));
    EXPECT_EQ(manifest.Member("crash_data").TextOf("after"), "1");
    EXPECT_EQ(AnyNoteHas(data, "deeper than"), depth >= 63);
  }
}

// Keys past their share of the manifest (escapes counted: every "/" is written "\/") are left out
// whole with a note, the keys that fit kept, and the manifest reads back.
TEST(DataFileTest, KeysPastTheirShareOfTheManifestAreLeftOutAndItReadsBack) {
  const std::string slashes(3 * 1024 * 1024, '/');
  const DataFile data = ParseDataFile("{\"first\": \"" + slashes + "\", \"second\": \"" + slashes + "\", \"third\": \"" +
                                      slashes + "\", \"small\": 1, \"crashfiles\": []}");
  ASSERT_EQ(data.keys.size(), 2u);
  EXPECT_EQ(data.keys[0].first, "first");
  EXPECT_EQ(data.keys[1].first, "small");
  EXPECT_TRUE(AnyNoteHas(data, "2 key(s) of datafile.json, the first \"second\", were left out"));
  JsonValue manifest;
  size_t size = 0;
  ASSERT_TRUE(ManifestReadsBack(data, &manifest, &size)) << size;
  EXPECT_EQ(manifest.Member("crash_data").TextOf("first"), slashes);

  // A listed file's name or path longer than any the library writes is left out with a note.
  const DataFile long_path = ParseDataFile("{\"crashfiles\": [{\"zipname\": \"a.log\", \"fullpath\": \"C:\\\\" +
                                           std::string(5000, 'x') + "\"}, {\"fullpath\": \"C:\\\\b.log\"}]}");
  ASSERT_EQ(long_path.files.size(), 1u);
  EXPECT_EQ(long_path.files[0].fullpath, L"C:\\b.log");
  EXPECT_TRUE(AnyNoteHas(long_path, "longer than 4096 bytes (zipname \"a.log\")"));
}

TEST(DataFileTest, MissingFileIsANoteNotAFailure) {
  const DataFile data = ReadDataFile(L"C:\\no\\such\\folder\\datafile.json");
  EXPECT_FALSE(data.read);
  ASSERT_EQ(data.notes.size(), 1u);
  EXPECT_NE(data.notes[0].find("could not be opened"), std::string::npos);
}

}  // namespace
