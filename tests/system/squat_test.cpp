// The run's named objects squatted, through the real launcher. The names are the whole session's: these
// cases run alone, so that no other case's launcher meets them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "test_files.h"

namespace {

using systest::Sandbox;

// What another process of the same user makes first at the names of the coming seconds.
struct Squat {
  const char* label;
  const char* suffix;  // after "namedMutex-<time code>": the shared mutex's own name, or its ready event's
  bool event;          // an event rather than a mutex: the name is taken by another kind of object
};

void PrintTo(const Squat& squat, std::ostream* out) { *out << squat.label; }

class SquattedNamesTest : public testing::TestWithParam<Squat> {};

// Every name of the run's shared mutex or of its ready event, for the coming seconds, made first by
// another process: the crash handler does not start, and no reporter ever acts on the squatter's
// objects.
TEST_P(SquattedNamesTest, EndTheRunWithTheCrashHandlerStartCode) {
  const Squat& squat = GetParam();
  Sandbox sandbox;
  // A reporter that records each start in runs.log beside it.
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\fake_crash_reporter.exe").c_str(),
                        (sandbox.install_dir() + L"\\bootstrappercrashhandler.exe").c_str(), FALSE));
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  std::vector<HANDLE> squatted;
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  FILETIME file_time = {};
  SystemTimeToFileTime(&now, &file_time);
  ULARGE_INTEGER ticks = {{file_time.dwLowDateTime, file_time.dwHighDateTime}};
  for (int millisecond = 0; millisecond < 30000; ++millisecond, ticks.QuadPart += 10000) {
    file_time = {ticks.LowPart, ticks.HighPart};
    SYSTEMTIME time = {};
    FileTimeToSystemTime(&file_time, &time);
    char name[80];
    snprintf(name, sizeof name, "namedMutex-%04hu%02hu%02hu-%02hu%02hu%02hu%03hu%s", time.wYear, time.wMonth,
             time.wDay, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds, squat.suffix);
    const HANDLE object = squat.event ? CreateEventA(nullptr, TRUE, FALSE, name) : CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(object, nullptr);
    squatted.push_back(object);
  }

  const auto result = sandbox.RunLauncher(L"game.exe");
  for (HANDLE object : squatted) CloseHandle(object);
  const std::string log = sandbox.ReadLog();
  EXPECT_EQ(result.exit_code, 0xFFFFFFFDu) << log;
  EXPECT_EQ(systest::LogMessages(log), std::vector<std::string>{"Failed to start crash handler\n"});
  EXPECT_FALSE(testfiles::Exists(sandbox.install_dir() + L"\\runs.log"));
}

INSTANTIATE_TEST_SUITE_P(Names, SquattedNamesTest,
                         testing::Values(Squat{"MutexAtTheMutexName", "", false},
                                         Squat{"EventAtTheMutexName", "", true},
                                         Squat{"EventAtTheReadyName", "-ready", true},
                                         Squat{"MutexAtTheReadyName", "-ready", false}),
                         [](const testing::TestParamInfo<Squat>& info) { return std::string(info.param.label); });

}  // namespace
