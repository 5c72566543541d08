// The crash handler library's supervision of its reporter inside the real launcher under Wine, read
// from the launcher's debug output. Only one debug-output listener can exist per prefix, so these
// cases run under their own lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "game_support.h"
#include "harness.h"
#include "test_files.h"

namespace {

using systest::Sandbox;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kGiveUpGuardMs = 120000;
constexpr DWORD kEndGuardMs = 60000;
constexpr DWORD kPollMs = 100;
// Longer than the case waits on it; the case ends it.
constexpr int kOutlivesTheCaseMs = 180000;
constexpr unsigned kRestartLimit = 5;
// The launcher goes on after the wait and finds no service of the case's name.
constexpr DWORD kServiceMissing = 1;

// Counts the places where `part` occurs in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A "reporter" that ends at once (the sample game without the launch token exits at once) is
// started, restarted five times about 3 s apart, then given up, while the launcher waits in its
// "--gamepid" step; the launcher itself goes on.
TEST(CrashHandlerRestartTest, AReporterThatEndsAtOnceIsRestartedFiveTimesThenGivenUp) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(),
                        (sandbox.install_dir() + L"\\bootstrappercrashhandler.exe").c_str(), FALSE));
  const std::wstring outside = sandbox.root() + L"\\previous";
  CreateDirectoryW(outside.c_str(), nullptr);
  ASSERT_TRUE(sandbox.Install(L"sample_game.exe", outside));
  const auto previous = systest::StartSampleGame(sandbox, outside + L"\\sample_game.exe",
                                                 L"--run-ms " + std::to_wstring(kOutlivesTheCaseMs));

  systest::RunOptions options = sandbox.Options();
  options.capture_debug_output = true;
  systest::RunningProgram launcher(
      sandbox.launcher(), sandbox.LauncherCommandLine(L"game.exe --gamepid " + std::to_wstring(previous->process_id())),
      options);
  ASSERT_TRUE(launcher.started());
  const std::string given_up = "Crash handler app isn't running. Maximum attempts reached. Clearing the thread.\n";
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kGiveUpGuardMs; Sleep(kPollMs)) {
    if (launcher.DebugOutputSoFar().find(given_up) != std::string::npos || !systest::IsRunning(launcher)) break;
  }
  EXPECT_TRUE(systest::IsRunning(launcher)) << "the launcher left its wait";
  TerminateProcess(previous->process(), 1);
  const systest::RunResult result = launcher.Wait(kEndGuardMs);
  EXPECT_EQ(result.exit_code, kServiceMissing) << sandbox.ReadLog();

  // Each line is followed by a separate line feed of its own.
  const std::string& output = result.debug_output;
  size_t at = 0;
  for (unsigned attempt = 1; attempt <= kRestartLimit; ++attempt) {
    const std::string line = "Crash handler app isn't running. Attempting to restart it ( " + std::to_string(attempt) +
                             " / " + std::to_string(kRestartLimit) + " attempt(s) ).\n\n";
    at = output.find(line, at);
    ASSERT_NE(at, std::string::npos) << "no restart " << attempt << " after the previous lines:\n" << output;
  }
  EXPECT_NE(output.find(given_up + "\n", at), std::string::npos) << output;
  EXPECT_EQ(Count(output, "Attempting to restart it"), kRestartLimit) << output;
  // The first start and five restarts: six processes in all.
  EXPECT_EQ(Count(output, "Crash handler app process created.\n\n"), kRestartLimit + 1) << output;
}

}  // namespace
