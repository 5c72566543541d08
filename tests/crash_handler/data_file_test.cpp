#include "data_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "crash_handler_test_support.h"
#include "folders.h"

namespace {

using chtest::CrashHandlerTest;

class DataFileTest : public CrashHandlerTest {
 protected:
  std::string Written() {
    EXPECT_TRUE(WriteDataFile());
    return testfiles::ReadAll(GetDataFilePath());
  }
  static CrashHandlerCrashFile File(const char* zipname, const wchar_t* fullpath) {
    CrashHandlerCrashFile file;
    strncpy(file.zipname, zipname, sizeof file.zipname - 1);
    wcsncpy(file.fullpath, fullpath, 259);
    return file;
  }
};

TEST_F(DataFileTest, WithoutFilesTheArraySitsOnOneLine) {
  EXPECT_EQ(Written(), "{\r\n\"crashfiles\": []\r\n}\r\n");
  EXPECT_EQ(chtest::CountLines(1, "The key [build_machine] hasn't been initialized by the engine.\n"), 1u);
  EXPECT_EQ(chtest::CountLines(1, "The key [dcontext_producer] hasn't been initialized by the engine.\n"), 1u);
  size_t unset = 0;
  for (const auto& line : chtest::Lines()) unset += line.text.find("hasn't been initialized by the engine") != std::string::npos;
  EXPECT_EQ(unset, 25u);
}

TEST_F(DataFileTest, LauncherSummaryEntryIsWrittenMemberByMember) {
  CrashHandlerCrashFile file = File("info.json", L"C:\\users\\me\\Temp\\info.json");
  file.priority = CrashHandlerPriority::Mandatory;
  file.archive_target = CrashHandlerArchiveTarget::AllDumps;
  ASSERT_TRUE(CrashHandler_AddCrashFile(&file));
  EXPECT_EQ(Written(),
            "{\r\n\"crashfiles\": [\r\n{\r\n\"zipname\": \"info.json\",\r\n"
            "\"fullpath\": \"C:\\\\users\\\\me\\\\Temp\\\\info.json\",\r\n\"mark_delete\": false,\r\n"
            "\"archive_target\": \"all_dumps\",\r\n\"priority\": \"mandatory\"}]\r\n}\r\n");
}

TEST_F(DataFileTest, NewRecordHoldsItsDefaultsAndOddEnumsAreNamedInvalid) {
  CrashHandlerCrashFile plain;
  EXPECT_EQ(plain.zipname[0], '\0');
  EXPECT_EQ(plain.fullpath[0], L'\0');
  ASSERT_TRUE(CrashHandler_AddCrashFile(&plain));
  CrashHandlerCrashFile odd = File("odd", L"x");
  odd.mark_delete = true;
  odd.priority = static_cast<CrashHandlerPriority>(6);
  odd.archive_target = static_cast<CrashHandlerArchiveTarget>(3);
  ASSERT_TRUE(CrashHandler_AddCrashFile(&odd));
  EXPECT_EQ(Written(),
            "{\r\n\"crashfiles\": [\r\n{\r\n\"zipname\": \"\",\r\n\"fullpath\": \"\",\r\n\"mark_delete\": false,\r\n"
            "\"archive_target\": \"fulldump_only\",\r\n\"priority\": \"very_low\"},\r\n{\r\n\"zipname\": \"odd\",\r\n"
            "\"fullpath\": \"x\",\r\n\"mark_delete\": true,\r\n\"archive_target\": \"invalid archive target\",\r\n"
            "\"priority\": \"invalid priority\"}]\r\n}\r\n");
}

TEST_F(DataFileTest, TheTwentySixthFileIsRefused) {
  for (int i = 0; i < 25; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    const CrashHandlerCrashFile file = File(name.c_str(), L"C:\\f");
    ASSERT_TRUE(CrashHandler_AddCrashFile(&file));
  }
  const CrashHandlerCrashFile extra = File("file25.txt", L"C:\\f");
  EXPECT_FALSE(CrashHandler_AddCrashFile(&extra));
  EXPECT_TRUE(chtest::HasLine(3, "Archive file: Maximum number of files reached (25). Can't add 'file25.txt' to the "
                                 "crash files\n"));
  EXPECT_EQ(crash_file_count, 25u);
  const std::string text = Written();
  size_t objects = 0;
  for (size_t at = text.find("\"zipname\""); at != std::string::npos; at = text.find("\"zipname\"", at + 1)) ++objects;
  EXPECT_EQ(objects, 25u);
  EXPECT_NE(text.find("\"file24.txt\""), std::string::npos);
  EXPECT_EQ(text.find("\"file25.txt\""), std::string::npos);
}

TEST_F(DataFileTest, RefusedRecordsAndUnterminatedNamesAreHandled) {
  EXPECT_FALSE(CrashHandler_AddCrashFile(nullptr));
  EXPECT_TRUE(chtest::HasLine(3, "The given crashFile parameter can't be equal to nullptr.\n"));
  CrashHandlerCrashFile unterminated;
  memset(unterminated.zipname, 'z', sizeof unterminated.zipname);
  wmemset(unterminated.fullpath, L'p', 260);
  ASSERT_TRUE(CrashHandler_AddCrashFile(&unterminated));
  const std::string text = Written();
  EXPECT_NE(text.find("\"zipname\": \"" + std::string(63, 'z') + "\",\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"fullpath\": \"" + std::string(259, 'p') + "\",\r\n"), std::string::npos);
}

TEST_F(DataFileTest, KeysAreWrittenInTableOrderAndAWrongTagIsLeftOut) {
  ASSERT_TRUE(CrashHandler_SetDataString(CrashHandlerDataKey::BuildMachine, "bm-01"));
  ASSERT_TRUE(CrashHandler_SetDataWString(CrashHandlerDataKey::ErrorMessage, L"caf\u00e9 \"x\""));
  ASSERT_TRUE(CrashHandler_SetDataUInt32(CrashHandlerDataKey::SysError, 5));
  ASSERT_TRUE(CrashHandler_SetDataUInt64(CrashHandlerDataKey::ExceptionCode, 3221225477ull));
  ASSERT_TRUE(CrashHandler_SetDataFloat(CrashHandlerDataKey::TelemThrottle, 0.5f));
  ASSERT_TRUE(CrashHandler_SetDataBool(CrashHandlerDataKey::ExecRun, true));
  // vo_title_id holds a string tag: it is reported and left out.
  crash_data_slots[2].tag = CrashHandlerDataType::String;
  strcpy(crash_data_slots[2].value.text, "wrong");
  EXPECT_EQ(Written(),
            "{\r\n\"build_machine\": \"bm-01\",\r\n\"error_message\": \"caf\xC3\xA9 \\\"x\\\"\",\r\n"
            "\"telem_throttle\": 0.500000,\r\n\"exec_run\": true,\r\n\"sys_error\": 5,\r\n"
            "\"exception_code\": 3221225477,\r\n\"crashfiles\": []\r\n}\r\n");
  EXPECT_TRUE(chtest::HasLine(3, "The type of [vo_title_id] doesn't correspond to its definition\n"));
  EXPECT_FALSE(chtest::HasLine(1, "The key [vo_title_id] hasn't been initialized by the engine.\n"));
  EXPECT_FALSE(chtest::HasLine(1, "The key [build_machine] hasn't been initialized by the engine.\n"));
}

TEST_F(DataFileTest, TypedSettersRefuseAnotherType) {
  EXPECT_FALSE(CrashHandler_SetDataUInt32(CrashHandlerDataKey::BuildMachine, 1));
  EXPECT_TRUE(chtest::HasLine(3, "The type of [build_machine] doesn't correspond to its definition\n"));
  EXPECT_FALSE(CrashHandler_SetDataBool(static_cast<CrashHandlerDataKey>(25), true));
  EXPECT_TRUE(chtest::HasLine(3, "The crash data key id 25 doesn't exist.\n"));
  EXPECT_EQ(crash_data_slots[0].tag, CrashHandlerDataType::None);
}

TEST_F(DataFileTest, LongKeyTextsAreCut) {
  const std::string huge(9000, 'h');
  ASSERT_TRUE(CrashHandler_SetDataString(CrashHandlerDataKey::Gamemode, huge.c_str()));
  EXPECT_EQ(strlen(crash_data_slots[19].value.text), 8191u);
  EXPECT_NE(Written().find("\"gamemode\": \"" + std::string(4095, 'h') + "\",\r\n\"crashfiles\""), std::string::npos);
}

TEST_F(DataFileTest, SecondWriteReplacesTheFileWithTheStateOfThatMoment) {
  ASSERT_TRUE(CrashHandler_SetDataString(CrashHandlerDataKey::Gamemode, std::string(3000, 'g').c_str()));
  ASSERT_GT(Written().size(), 3000u);
  ASSERT_TRUE(CrashHandler_SetDataString(CrashHandlerDataKey::Gamemode, "duel"));
  const CrashHandlerCrashFile file = File("b", L"C:\\b");
  ASSERT_TRUE(CrashHandler_AddCrashFile(&file));
  EXPECT_EQ(Written(),
            "{\r\n\"gamemode\": \"duel\",\r\n\"crashfiles\": [\r\n{\r\n\"zipname\": \"b\",\r\n"
            "\"fullpath\": \"C:\\\\b\",\r\n\"mark_delete\": false,\r\n\"archive_target\": \"fulldump_only\",\r\n"
            "\"priority\": \"very_low\"}]\r\n}\r\n");
}

TEST_F(DataFileTest, UncreatableFileIsReportedTwice) {
  // TMP names a file: no temp folder can be made below it.
  const std::wstring blocker = testfiles::FreshFolder() + L"\\blocker";
  ASSERT_TRUE(testfiles::WriteAll(blocker, "file"));
  SetEnvironmentVariableW(L"TMP", blocker.c_str());
  EXPECT_FALSE(WriteDataFile());
  const auto lines = chtest::Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].level, 3);
  EXPECT_EQ(lines[lines.size() - 2].text.rfind("JsonWriter::JsonWriter: Errno error: ", 0), 0u);
  EXPECT_EQ(lines.back().level, 2);
  EXPECT_EQ(lines.back().text, "Failed to create the file [" + testfiles::Narrow(GetDataFilePath()) + "].\n");
}

}  // namespace
