#include "report/data_file.h"

#include <gtest/gtest.h>

#include <string>

#include "log/reporter_log.h"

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

TEST(DataFileTest, MissingFileIsANoteNotAFailure) {
  const DataFile data = ReadDataFile(L"C:\\no\\such\\folder\\datafile.json");
  EXPECT_FALSE(data.read);
  ASSERT_EQ(data.notes.size(), 1u);
  EXPECT_NE(data.notes[0].find("could not be opened"), std::string::npos);
}

}  // namespace
