// The shared mutex squatted, through the real launcher. The names are the whole session's: these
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

// Every name "namedMutex-<time code>" of the coming seconds created first by another process: the
// crash handler does not start, and no reporter ever acts on the squatter's mutex.
TEST(SquattedSharedMutexTest, EndsTheRunWithTheCrashHandlerStartCode) {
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
    char name[64];
    snprintf(name, sizeof name, "namedMutex-%04hu%02hu%02hu-%02hu%02hu%02hu%03hu", time.wYear, time.wMonth, time.wDay,
             time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(mutex, nullptr);
    squatted.push_back(mutex);
  }

  const auto result = sandbox.RunLauncher(L"game.exe");
  for (HANDLE mutex : squatted) CloseHandle(mutex);
  const std::string log = sandbox.ReadLog();
  EXPECT_EQ(result.exit_code, 0xFFFFFFFDu) << log;
  EXPECT_EQ(systest::LogMessages(log), std::vector<std::string>{"Failed to start crash handler\n"});
  EXPECT_FALSE(testfiles::Exists(sandbox.install_dir() + L"\\runs.log"));
}

}  // namespace
