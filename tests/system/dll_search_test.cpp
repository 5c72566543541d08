// DLLs planted in the program's folder under the names of system DLLs that are no KnownDLLs
// (bcrypt.dll, dbghelp.dll, winhttp.dll): the launcher and its reporter never load them, neither in
// a folder that the launcher refuses nor on a complete run that hashes the game and dumps a crash.
// Wine takes its builtin DLLs unless WINEDLLOVERRIDES says "n,b" for them, which gives Windows'
// search order; Wine reads it from the Unix environment, so ctest sets it for this program and
// every process it starts inherits it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "game_support.h"
#include "harness.h"
#include "test_files.h"

namespace {

using systest::QuoteArgument;
using systest::RunTempFolders;
using systest::Sandbox;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kEndGuardMs = 120000;
constexpr DWORD kPollMs = 50;
constexpr DWORD kRefusedInstallFolder = 11;

// The names under which the planted DLL lies beside the programs.
const wchar_t* const kPlantedNames[] = {L"bcrypt.dll", L"dbghelp.dll", L"winhttp.dll"};
constexpr wchar_t kPlantedLog[] = L"planted_library.log";

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Copies planted_library.dll into `folder` under every planted name.
void Plant(const std::wstring& folder) {
  const std::wstring source = testfiles::ProgramFolder() + L"\\planted_library.dll";
  for (const wchar_t* name : kPlantedNames) {
    ASSERT_TRUE(CopyFileW(source.c_str(), (folder + L"\\" + name).c_str(), FALSE)) << GetLastError();
  }
}

// What the planted DLL recorded in `folder`: one "<dll> in <program>" line per load.
std::string PlantedLoads(const std::wstring& folder) { return testfiles::ReadAll(folder + L"\\" + kPlantedLog); }

void WaitForReporterEnd(const std::wstring& folder) {
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kEndGuardMs; Sleep(kPollMs)) {
    if (systest::FindReporterIn(folder) == 0) return;
  }
  ADD_FAILURE() << "the reporter in " << testfiles::Narrow(folder) << " still runs";
}

class DllSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!UnderWine()) return;
    // Without the override Wine would load its builtins whatever lies in the folder, and every
    // case here would pass for nothing.
    wchar_t overrides[512] = L"";
    GetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides, 512);
    ASSERT_NE(std::wstring(overrides).find(L"bcrypt,dbghelp,winhttp=n,b"), std::wstring::npos)
        << "WINEDLLOVERRIDES is [" << testfiles::Narrow(overrides) << "]";
  }
};

// The override works here: a program that imports the names the plain way loads the planted DLL
// under each of them, so that each plant below could have been loaded.
TEST_F(DllSearchTest, APlainImportTakesThePlantedDllFromTheProgramsFolder) {
  Sandbox sandbox;
  Plant(sandbox.install_dir());
  ASSERT_TRUE(sandbox.Install(L"search_order_probe.exe"));
  const std::wstring probe = sandbox.install_dir() + L"\\search_order_probe.exe";
  const systest::RunResult result = systest::RunProgram(probe, QuoteArgument(probe), sandbox.Options());
  EXPECT_FALSE(result.timed_out);
  // The loader names a DLL as the import spells it (WINHTTP.dll).
  std::string loads = PlantedLoads(sandbox.install_dir());
  for (char& c : loads) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* name : {"bcrypt.dll", "dbghelp.dll", "winhttp.dll"}) {
    EXPECT_NE(loads.find(std::string(name) + " in search_order_probe.exe"), std::string::npos) << loads;
  }
}

// Installed under "Downloads", the launcher refuses its folder and its reporter writes the crash
// report of that refusal: the dump goes through dbghelp.dll, from the system folder.
TEST_F(DllSearchTest, NeitherTheRefusingLauncherNorItsReporterLoadsAPlantedDll) {
  Sandbox sandbox;
  const std::wstring folder = sandbox.install_dir() + L"\\Downloads\\Game";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(sandbox.Install(L"bootstrapper.exe", folder));
  ASSERT_TRUE(sandbox.Install(L"bootstrappercrashhandler.exe", folder));
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()), folder);
  Plant(folder);

  const std::wstring launcher = folder + L"\\bootstrapper.exe";
  systest::RunOptions options = sandbox.Options();
  options.working_dir = folder;
  options.timeout_ms = kEndGuardMs;
  const systest::RunResult result = systest::RunProgram(launcher, QuoteArgument(launcher) + L" game.exe", options);
  WaitForReporterEnd(folder);

  EXPECT_EQ(result.exit_code, kRefusedInstallFolder);
  EXPECT_EQ(PlantedLoads(folder), "");
  const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
  ASSERT_EQ(runs.size(), 1u);
  const std::wstring time_code = std::filesystem::path(runs[0]).filename().wstring();
  const std::string dump = testfiles::ReadAll(systest::CrashReportsFolder() + L"\\" + time_code + L"\\minidump.dmp");
  EXPECT_EQ(dump.substr(0, 4), "MDMP") << testfiles::ReadAll(runs[0] + L"\\bootstrappercrashhandler.log");
}

// A complete run: the launcher hashes the game and the driver through bcrypt.dll, from the system
// folder, and starts the game.
TEST_F(DllSearchTest, TheLauncherHashesAndStartsTheGameWithoutAPlantedDll) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  ASSERT_TRUE(game.service().created());
  Plant(sandbox.install_dir());
  const std::wstring report = sandbox.root() + L"\\game-report.txt";
  const systest::RunResult result = sandbox.RunLauncher(L"sample_game.exe", systest::ReportingOptions(sandbox, report));
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_FALSE(systest::ReadReport(report).empty());
  EXPECT_EQ(PlantedLoads(sandbox.install_dir()), "");
}

}  // namespace
