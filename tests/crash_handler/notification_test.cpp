#include "notification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crash_handler_test_support.h"
#include "folders.h"

namespace {

using chtest::CrashHandlerTest;

using NotificationTest = CrashHandlerTest;

const std::string kNotInitialised = "The library hasn't been successfully initialized before.\n";

std::wstring EvidencePath() { return std::wstring(GetTempFolder()) + L"\\~crashed"; }

bool RecordIsZero() {
  static const CrashExceptionInfo zero = {};
  return memcmp(&crash_exception_info, &zero, sizeof zero) == 0;
}

TEST_F(NotificationTest, BeforeInitTheEvidenceIsLeftAndNothingElse) {
  EXCEPTION_POINTERS pointers = {};
  EXPECT_FALSE(CrashHandler_GameCrashed(&pointers, 7));
  EXPECT_TRUE(testfiles::Exists(EvidencePath()));
  EXPECT_EQ(testfiles::ReadAll(EvidencePath()), "");
  EXPECT_TRUE(chtest::HasLine(3, kNotInitialised));
  EXPECT_TRUE(RecordIsZero());

  library_state.log_sink = nullptr;  // before any Init there is no sink at all
  chtest::ClearLog();
  EXPECT_FALSE(CrashHandler_GameCrashed(&pointers, 7));
  CrashHandler_SignalCrash();
  EXPECT_TRUE(chtest::Lines().empty());
  EXPECT_TRUE(testfiles::Exists(GetDataFilePath()));
}

TEST_F(NotificationTest, AfterAFailedInitTheCrashStillCompletesAtOnce) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.first_party_project = nullptr;
  ASSERT_FALSE(CrashHandler_Init(&info));
  chtest::ClearLog();
  EXCEPTION_POINTERS pointers = {};
  EXPECT_FALSE(CrashHandler_GameCrashed(&pointers, 7));
  EXPECT_TRUE(testfiles::Exists(EvidencePath()));
  EXPECT_EQ(chtest::Lines().at(0).text, kNotInitialised);
  CrashHandler_SignalCrash();
  EXPECT_EQ(testfiles::ReadAll(GetDataFilePath()), "{\r\n\"crashfiles\": []\r\n}\r\n");
  EXPECT_EQ(chtest::Lines().back().text,
            "Impossible to set the crash event to wake the crash handler thread. ( Null handle )\n");
  EXPECT_EQ(chtest::Lines().back().level, 3);
}

TEST_F(NotificationTest, RecordHoldsTheLastCallsPointersAndItsOwnAddress) {
  const CrashHandlerInitInfo info = chtest::GoodInitInfo();
  ASSERT_TRUE(CrashHandler_Init(&info));
  EXPECT_FALSE(CrashHandler_GameCrashed(nullptr, 7));
  EXPECT_TRUE(chtest::HasLine(3, "[CrashHandler_GameCrashed]: The given parameter can't be equal to nullptr, but must "
                                 "pointing to a _EXCEPTION_POINTERS struct.\n"));
  EXPECT_TRUE(RecordIsZero());
  EXPECT_TRUE(testfiles::Exists(EvidencePath()));

  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  EXCEPTION_POINTERS first = {&record, &context};
  ASSERT_TRUE(CrashHandler_GameCrashed(&first, 41));
  EXCEPTION_RECORD other_record = {};
  EXCEPTION_POINTERS second = {&other_record, nullptr};
  ASSERT_TRUE(CrashHandler_GameCrashed(&second, 42));

  const auto* bytes = reinterpret_cast<const unsigned char*>(&crash_exception_info);
  uint32_t thread = 0, client = 0;
  uint64_t pointers_at = 0, record_at = 0, context_at = 0;
  memcpy(&thread, bytes + 0, 4);
  memcpy(&pointers_at, bytes + 4, 8);
  memcpy(&client, bytes + 12, 4);
  memcpy(&record_at, bytes + 16, 8);
  memcpy(&context_at, bytes + 24, 8);
  EXPECT_EQ(thread, 42u);
  EXPECT_EQ(pointers_at, reinterpret_cast<uintptr_t>(bytes) + 16);
  EXPECT_EQ(client, 1u);
  EXPECT_EQ(record_at, reinterpret_cast<uintptr_t>(&other_record));
  EXPECT_EQ(context_at, 0u);
  // The second half reads as the EXCEPTION_POINTERS it was copied from.
  EXPECT_EQ(memcmp(bytes + 16, &second, sizeof second), 0);
}

TEST_F(NotificationTest, SignalWritesTheDataFileThenWaitsOnTheEvent) {
  const CrashHandlerInitInfo info = chtest::GoodInitInfo();
  ASSERT_TRUE(CrashHandler_Init(&info));
  CrashHandlerCrashFile file;
  strcpy(file.zipname, "info.json");
  ASSERT_TRUE(CrashHandler_AddCrashFile(&file));
  // No crash handler thread runs: after the pause the wait takes this call's own set.
  CrashHandler_SignalCrash();
  EXPECT_NE(testfiles::ReadAll(GetDataFilePath()).find("\"zipname\": \"info.json\""), std::string::npos);
  EXPECT_FALSE(chtest::HasLine(3, "Impossible to set the crash event to wake the crash handler thread. ( Null handle )\n"));
  EXPECT_EQ(WaitForSingleObject(library_state.crash_event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(NotificationTest, AnEventThatCannotBeSetIsCalledInvalid) {
  library_state.crash_event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FF0));  // no such handle
  CrashHandler_SignalCrash();
  EXPECT_EQ(chtest::Lines().back().text,
            "Impossible to set the crash event to wake the crash handler thread. ( Invalid handle )\n");
  library_state.crash_event = nullptr;
}

TEST_F(NotificationTest, EvidenceFailureIsLoggedAndTheCallGoesOn) {
  const std::wstring blocker = testfiles::FreshFolder() + L"\\blocker";
  ASSERT_TRUE(testfiles::WriteAll(blocker, "file"));
  SetEnvironmentVariableW(L"TMP", blocker.c_str());
  EXCEPTION_POINTERS pointers = {};
  EXPECT_FALSE(CrashHandler_GameCrashed(&pointers, 7));
  const auto lines = chtest::Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].text, "Failed to create the crash evidence file (error code 3)\n");
  EXPECT_EQ(lines.back().text, kNotInitialised);
}

}  // namespace
