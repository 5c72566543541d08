#include "initialisation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmdline_options.h"
#include "crash_handler_test_support.h"
#include "folders.h"

namespace {

using chtest::CrashHandlerTest;
namespace fs = std::filesystem;

using InitialisationTest = CrashHandlerTest;

const std::string kBanner1 = "== Crash handler static library version used       : 0.24.1 ==\n";
const std::string kBanner2 = "== Crash handler external application version used : 0.21.4 ==\n";
const std::string kFatal = "Due to a fatal error, the library can't be initialized correctly.\n";

TEST_F(InitialisationTest, SuccessLogsBannersTraceAndSuccessInOrder) {
  const CrashHandlerInitInfo info = chtest::GoodInitInfo();
  ASSERT_TRUE(CrashHandler_Init(&info));
  EXPECT_TRUE(library_state.initialised);
  EXPECT_NE(library_state.crash_event, nullptr);
  EXPECT_EQ(library_state.thread_start_callback, info.thread_start_callback);
  EXPECT_EQ(library_state.thread_exit_callback, info.thread_exit_callback);
  const auto lines = chtest::Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, kBanner1);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[1].text, kBanner2);
  EXPECT_EQ(lines[lines.size() - 2].text, "Crash handler event created.\n");
  EXPECT_EQ(lines[lines.size() - 2].level, 0);
  EXPECT_EQ(lines.back().text, "Crash handler library successfully initialized.\n");
  EXPECT_EQ(lines.back().level, 1);
  // The paths of the reporter's options are made at this point.
  EXPECT_TRUE(fs::is_directory(GetTempFolder()));
  EXPECT_TRUE(fs::is_directory(std::wstring(GetCrashReportFolder()) + L"\\uploaded\\failed_attempts"));
}

TEST_F(InitialisationTest, SecondInitKeepsTheFirstOne) {
  const CrashHandlerInitInfo info = chtest::GoodInitInfo();
  ASSERT_TRUE(CrashHandler_Init(&info));
  const HANDLE event = library_state.crash_event;
  chtest::ClearLog();
  CrashHandlerInitInfo other = chtest::GoodInitInfo();
  other.first_party_project = nullptr;
  other.thread_start_callback = nullptr;
  EXPECT_TRUE(CrashHandler_Init(&other));
  const auto lines = chtest::Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "The library has already been initialized.\n");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(library_state.crash_event, event);
  EXPECT_EQ(library_state.thread_start_callback, info.thread_start_callback);
}

TEST_F(InitialisationTest, NullRecordFailsSilently) {
  EXPECT_FALSE(CrashHandler_Init(nullptr));
  EXPECT_TRUE(chtest::Lines().empty());
  EXPECT_FALSE(library_state.initialised);
}

TEST_F(InitialisationTest, NullLogCallbackFailsSilentlyButMakesTheFolders) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.log_callback = nullptr;
  EXPECT_FALSE(CrashHandler_Init(&info));
  EXPECT_TRUE(chtest::Lines().empty());
  EXPECT_FALSE(library_state.initialised);
  EXPECT_EQ(library_state.crash_event, nullptr);
  EXPECT_EQ(library_state.log_sink, nullptr);
  EXPECT_TRUE(fs::is_directory(std::wstring(GetCrashReportFolder()) + L"\\fulldump"));
  EXPECT_EQ(cmdline_option_slots[kOptionProject].state, kOptionUnset);  // options were not set
}

TEST_F(InitialisationTest, NullProjectFailsAndCanBeRetried) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.first_party_project = nullptr;
  info.thread_start_callback = nullptr;
  EXPECT_FALSE(CrashHandler_Init(&info));
  const int required = chtest::IndexOf("At least one required argument ( --first_party_project ) isn't correctly set.\n");
  const int fatal = chtest::IndexOf(kFatal);
  EXPECT_GE(required, 0);
  EXPECT_GT(fatal, required);
  EXPECT_EQ(chtest::Lines()[static_cast<size_t>(fatal)].level, 3);
  EXPECT_FALSE(library_state.initialised);
  EXPECT_EQ(library_state.crash_event, nullptr);
  EXPECT_EQ(library_state.thread_exit_callback, info.thread_exit_callback);  // taken all the same

  chtest::ClearLog();
  const CrashHandlerInitInfo good = chtest::GoodInitInfo();
  EXPECT_TRUE(CrashHandler_Init(&good));
  EXPECT_EQ(chtest::Lines()[0].text, kBanner1);
  EXPECT_EQ(chtest::Lines().back().text, "Crash handler library successfully initialized.\n");
}

TEST_F(InitialisationTest, NullThreadCallbacksDoNotStopInit) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.thread_start_callback = nullptr;
  info.thread_exit_callback = nullptr;
  EXPECT_TRUE(CrashHandler_Init(&info));
}

TEST_F(InitialisationTest, ShutdownClosesTheEventOnceAndThenReportsMisuse) {
  CrashHandler_Shutdown();
  EXPECT_EQ(chtest::CountLines(3, "The library hasn't been successfully initialized before.\n"), 1u);
  const CrashHandlerInitInfo info = chtest::GoodInitInfo();
  ASSERT_TRUE(CrashHandler_Init(&info));
  const HANDLE event = library_state.crash_event;
  CrashHandler_Shutdown();
  EXPECT_FALSE(library_state.initialised);
  EXPECT_EQ(library_state.crash_event, nullptr);
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(event, &flags));  // closed
  EXPECT_EQ(library_state.log_sink, chtest::CaptureLog);  // callbacks are kept
  CrashHandler_Shutdown();
  EXPECT_EQ(chtest::CountLines(3, "The library hasn't been successfully initialized before.\n"), 2u);
}

}  // namespace
