// The symbols file of the stripped launcher, installed beside it as the `symbols` component lays it
// out: Wine's debugger on the dump of a raised failure names the launcher's own functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "test_files.h"
#include "winedbg.h"

namespace {

using systest::QuoteArgument;
using systest::Sandbox;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kEndGuardMs = 120000;
constexpr DWORD kRefusedInstallFolder = 11;

TEST(SymbolsFileTest, TheDebuggerNamesTheLaunchersFunctionsInTheDumpOfARaisedFailure) {
  if (!BOOTSTRAPPER_STRIPPED || !testfiles::Exists(testfiles::ProgramFolder() + L"\\bootstrapper.debug")) {
    GTEST_SKIP() << "no GNU symbols file (an unstripped build or a PDB one)";
  }
  Sandbox sandbox;
  // Under "Downloads" the launcher refuses its folder: a raised failure, with its dump.
  const std::wstring folder = sandbox.install_dir() + L"\\Downloads\\Game";
  std::filesystem::create_directories(folder);
  for (const wchar_t* file : {L"bootstrapper.exe", L"bootstrapper.debug", L"bootstrappercrashhandler.exe"}) {
    ASSERT_TRUE(sandbox.Install(file, folder)) << testfiles::Narrow(file);
  }
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()), folder);
  const std::wstring launcher = folder + L"\\bootstrapper.exe";
  systest::RunOptions options = sandbox.Options();
  options.working_dir = folder;
  options.timeout_ms = kEndGuardMs;
  const systest::RunResult result = systest::RunProgram(launcher, QuoteArgument(launcher) + L" game.exe", options);
  ASSERT_EQ(result.exit_code, kRefusedInstallFolder);

  std::vector<std::wstring> runs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.tmp_dir() + L"\\Korvalis\\bootstrapper", error)) {
    runs.push_back(entry.path().filename().wstring());
  }
  ASSERT_EQ(runs.size(), 1u);
  const std::wstring dump = systest::CrashReportsFolder() + L"\\" + runs[0] + L"\\minidump.dmp";
  ASSERT_EQ(testfiles::ReadAll(dump).substr(0, 4), "MDMP");
  // breakpad_stackwalk_check.sh reads the same dump with Breakpad's processor: kept where it asks.
  wchar_t keep[MAX_PATH] = {};
  const DWORD keep_length = GetEnvironmentVariableW(L"BOOTSTRAPPER_KEEP_DUMP", keep, MAX_PATH);
  if (keep_length > 0 && keep_length < MAX_PATH) {
    ASSERT_TRUE(CopyFileW(dump.c_str(), keep, FALSE)) << GetLastError();
  }
  const std::string backtrace = testfiles::WinedbgBacktrace(dump, kEndGuardMs);
  if (backtrace.empty()) GTEST_SKIP() << "no winedbg.exe here";
  for (const char* function : {"RaiseFailure", "RunLauncher", "wWinMain"}) {
    EXPECT_NE(backtrace.find(std::string(function) + "+0x"), std::string::npos) << function << "\n" << backtrace;
  }
}

}  // namespace
