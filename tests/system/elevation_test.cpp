// What an unelevated process of the same user can plant for the elevated launcher, tried through
// the real launcher under Wine: Unix symbolic links stand in for junctions and object-manager
// links, names of the session's namespace are created first, and folders are re-pointed while the
// launcher waits for the driver service to stop. Nothing outside the run's own temp tree may be
// written or deleted, and only the verified program may start.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game_support.h"
#include "harness.h"
#include "launch_token.h"
#include "service_fixture.h"
#include "test_files.h"
#include "unix_links.h"

namespace {

namespace fs = std::filesystem;
using systest::QuoteArgument;
using systest::Sandbox;
using systest::ScopedService;
using systest::ServiceKind;
using testfiles::Narrow;

constexpr DWORD kWaitMs = 120000;  // only a broken run waits this long
constexpr char kProtectedText[] = "administrators only";

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Wine cannot delete a Unix link, and the standard library's removal of a folder may follow one:
// the links that an earlier run of this case left are removed through the host's shell before the
// case's folder is made afresh.
struct LinksOfEarlierRunsRemoved {
  LinksOfEarlierRunsRemoved() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/' || c == '\\' || c == ':') c = '_';
    }
    const fs::path folder = fs::path(testfiles::ProgramFolder()).parent_path() / L"testdata" / testfiles::Widen(name);
    const std::string unix_folder = testfiles::UnixPath(folder.wstring());
    if (!unix_folder.empty()) testfiles::RunUnixShell("test ! -d " + ShellQuote(unix_folder) + " || find " +
                                                      ShellQuote(unix_folder) + " -type l -delete");
  }
};

std::vector<std::wstring> Subfolders(const std::wstring& folder) {
  std::vector<std::wstring> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_directory(error)) names.push_back(entry.path().filename().wstring());
  }
  return names;
}

class ElevationTest : public testing::Test {
 protected:
  void SetUp() override {
    protected_dir_ = sandbox_.root() + L"\\protected";
    ASSERT_TRUE(CreateDirectoryW(protected_dir_.c_str(), nullptr));
    // A reporter that records each start in runs.log beside it and ends: no dump is written.
    UseFakeReporter(sandbox_.install_dir());
  }

  static void UseFakeReporter(const std::wstring& folder) {
    ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\fake_crash_reporter.exe").c_str(),
                          (folder + L"\\bootstrappercrashhandler.exe").c_str(), FALSE));
  }

  std::wstring Protected(const std::wstring& name) const {
    const std::wstring path = protected_dir_ + L"\\" + name;
    EXPECT_TRUE(testfiles::WriteAll(path, kProtectedText));
    return path;
  }

  std::wstring RunsRoot() const { return sandbox_.tmp_dir() + L"\\Korvalis\\bootstrapper"; }

  // The one run folder below the temp root; empty when there is not exactly one.
  std::wstring OnlyRunFolder() const {
    const std::vector<std::wstring> names = Subfolders(RunsRoot());
    return names.size() == 1 ? RunsRoot() + L"\\" + names[0] : L"";
  }

  // test_service.exe as the driver service, held stop pending until gate_ exists, and a
  // configuration that accepts it and `game`.
  void UseGatedService(const std::wstring& game) {
    service_dir_ = sandbox_.root() + L"\\service";
    control_log_ = service_dir_ + L"\\controls.txt";
    gate_ = service_dir_ + L"\\gate";
    ASSERT_TRUE(CreateDirectoryW(service_dir_.c_str(), nullptr));
    const std::wstring program = systest::CopyBuiltProgram(L"test_service.exe", service_dir_);
    ASSERT_FALSE(program.empty());
    ASSERT_TRUE(systest::WriteTestServiceOptions(
        program, L"--stop-gate " + QuoteArgument(gate_) + L" --control-log " + QuoteArgument(control_log_)));
    service_ = std::make_unique<ScopedService>(sandbox_.service_name(), ServiceKind::kOwnProcess, program);
    ASSERT_TRUE(service_->created());
    BootstrapData record = systest::MakeBootstrapData(sandbox_.service_name());
    ASSERT_TRUE(systest::FillDigests(record, game, program));
    sandbox_.WriteConfig(record);
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(service_->WaitForState(SERVICE_RUNNING));
  }

  bool WaitForStopRequest() const {
    for (ULONGLONG began = GetTickCount64(); GetTickCount64() - began < kWaitMs; Sleep(20)) {
      for (const std::string& line : systest::ReadControlLog(control_log_)) {
        if (line == "stop") return true;
      }
    }
    return false;
  }

  LinksOfEarlierRunsRemoved links_removed_;
  Sandbox sandbox_;
  std::wstring protected_dir_;
  std::wstring service_dir_;
  std::wstring control_log_;
  std::wstring gate_;
  std::unique_ptr<ScopedService> service_;
};

// Temp\Korvalis\bootstrapper made a link to a folder of 17 old folders: the start trims nothing there.
TEST_F(ElevationTest, TrimmingBelowALinkedRootDeletesNothingOutsideTheTempTree) {
  for (int i = 0; i < 17; ++i) {
    const std::wstring folder = protected_dir_ + L"\\2023060" + std::to_wstring(i / 10) + L"-12000000" +
                                std::to_wstring(i % 10);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(testfiles::WriteAll(folder + L"\\keep.txt", kProtectedText));
    ASSERT_TRUE(testfiles::SetOldWriteTime(folder, i));
  }
  ASSERT_TRUE(CreateDirectoryW((sandbox_.tmp_dir() + L"\\Korvalis").c_str(), nullptr));
  ASSERT_TRUE(testfiles::MakeUnixLink(protected_dir_, RunsRoot()));
  sandbox_.WriteConfig(systest::MakeBootstrapData(sandbox_.service_name()));  // no such service: ends with 1

  const auto result = sandbox_.RunLauncher(L"game.exe");
  EXPECT_FALSE(result.timed_out);
  std::vector<std::wstring> left;
  for (const std::wstring& name : Subfolders(protected_dir_)) {
    if (testfiles::ReadAll(protected_dir_ + L"\\" + name + L"\\keep.txt") == kProtectedText) left.push_back(name);
  }
  EXPECT_EQ(left.size(), 17u) << sandbox_.ReadLog();
  EXPECT_EQ(Subfolders(protected_dir_).size(), 17u) << "no run folder is made through the link";
}

// A launcher that stays resident while 20 short runs (their reporter missing, each ends at the
// crash handler's start) come and go keeps its temp folder and the files in it.
TEST_F(ElevationTest, AResidentLaunchersTempFolderSurvivesTwentyShortRuns) {
  const systest::GameSetup game(sandbox_);
  const std::wstring report = sandbox_.root() + L"\\report.txt";
  systest::RunOptions options = systest::ReportingOptions(sandbox_, report);
  systest::RunningProgram resident(sandbox_.launcher(), sandbox_.LauncherCommandLine(L"sample_game.exe --run-ms 600000"),
                                   options);
  ASSERT_TRUE(resident.started());
  const auto launched = [&] { return sandbox_.ReadLog().find("Success launching") != std::string::npos; };
  for (ULONGLONG began = GetTickCount64(); !launched() && GetTickCount64() - began < kWaitMs;) Sleep(50);
  ASSERT_TRUE(launched()) << sandbox_.ReadLog();
  const std::wstring resident_folder = OnlyRunFolder();
  ASSERT_FALSE(resident_folder.empty());
  ASSERT_TRUE(testfiles::WriteAll(resident_folder + L"\\evidence.txt", "the resident run's"));
  // Resident for a while already: its folder is older than any short run's.
  ASSERT_TRUE(testfiles::SetOldWriteTime(resident_folder, 0));

  // Five folders of their own: the runs that start together would otherwise meet at the one
  // configuration file, which a launcher holds unshared while it reads it (the others then end at
  // its open, with 0xFFFFFFFF).
  constexpr int kRunsAtOnce = 5;
  std::vector<std::wstring> short_dirs;
  for (int i = 0; i < kRunsAtOnce; ++i) {
    short_dirs.push_back(sandbox_.root() + L"\\short" + std::to_wstring(i));
    ASSERT_TRUE(CreateDirectoryW(short_dirs.back().c_str(), nullptr));
    ASSERT_TRUE(sandbox_.Install(L"bootstrapper.exe", short_dirs.back()));
    sandbox_.WriteConfig(game.record(), short_dirs.back());
  }
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<std::unique_ptr<systest::RunningProgram>> runs;
    for (const std::wstring& short_dir : short_dirs) {
      systest::RunOptions short_options = sandbox_.Options();
      short_options.working_dir = short_dir;
      runs.push_back(std::make_unique<systest::RunningProgram>(
          short_dir + L"\\bootstrapper.exe", QuoteArgument(short_dir + L"\\bootstrapper.exe") + L" sample_game.exe",
          short_options));
    }
    for (int i = 0; i < kRunsAtOnce; ++i) {
      EXPECT_EQ(runs[i]->Wait(kWaitMs).exit_code, 0xFFFFFFFDu) << sandbox_.ReadLog(short_dirs[i]);
    }
  }
  EXPECT_GE(Subfolders(RunsRoot()).size(), 16u);
  EXPECT_EQ(testfiles::ReadAll(resident_folder + L"\\evidence.txt"), "the resident run's");

  // The game ends: so does the resident launcher.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"sample_game.exe") != 0) continue;
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (QueryFullProcessImageNameW(process, 0, image, &size) &&
        _wcsicmp(image, (sandbox_.install_dir() + L"\\sample_game.exe").c_str()) == 0) {
      TerminateProcess(process, 0);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  EXPECT_EQ(resident.Wait(kWaitMs).exit_code, 0u);
}

// "..\elsewhere\sample_game.exe", accepted by its digest, leaves the launcher's folder: refused as
// a game that is not there, never hashed, never started.
TEST_F(ElevationTest, AGamePathLeavingTheLaunchersFolderIsRefusedBeforeHashing) {
  const std::wstring elsewhere = sandbox_.root() + L"\\elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  const systest::GameSetup game(sandbox_, elsewhere);
  const std::wstring report = sandbox_.root() + L"\\report.txt";
  const std::wstring game_path = L"..\\elsewhere\\sample_game.exe";
  const auto result = sandbox_.RunLauncher(QuoteArgument(game_path), systest::ReportingOptions(sandbox_, report));
  const std::string log = sandbox_.ReadLog();
  EXPECT_EQ(result.exit_code, 0xFFFFFFFEu) << log;
  EXPECT_EQ(systest::LogMessages(log),
            std::vector<std::string>{"Failed to open " + Narrow(sandbox_.install_dir() + L"\\" + game_path) + " (161).\n"});
  EXPECT_FALSE(testfiles::Exists(report));
  EXPECT_EQ(game.service().RegistryCount(L"LoadCount"), 0u);
}

// bin\game.exe verified through bin -> A, then bin re-pointed to B during the stop wait: B's
// program never starts.
TEST_F(ElevationTest, AFolderRepointedAfterTheVerificationNeverStartsItsProgram) {
  const std::wstring a = sandbox_.install_dir() + L"\\A";
  const std::wstring b = sandbox_.install_dir() + L"\\B";
  const std::wstring bin = sandbox_.install_dir() + L"\\bin";
  ASSERT_TRUE(CreateDirectoryW(a.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(b.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(), (a + L"\\game.exe").c_str(), FALSE));
  // B's program records its start in runs.log beside it.
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\fake_crash_reporter.exe").c_str(), (b + L"\\game.exe").c_str(),
                        FALSE));
  ASSERT_TRUE(testfiles::MakeUnixLink(a, bin));
  UseGatedService(a + L"\\game.exe");
  const std::wstring report = sandbox_.root() + L"\\report.txt";
  systest::RunningProgram launcher(sandbox_.launcher(), sandbox_.LauncherCommandLine(L"bin\\game.exe"),
                                   systest::ReportingOptions(sandbox_, report));
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(WaitForStopRequest());
  ASSERT_TRUE(testfiles::MakeUnixLink(b, bin));
  ASSERT_TRUE(testfiles::WriteAll(gate_, ""));
  const auto result = launcher.Wait(kWaitMs);
  Sleep(500);  // a program that was started has had its time to record it
  const std::string log = sandbox_.ReadLog();
  EXPECT_FALSE(testfiles::Exists(b + L"\\runs.log")) << log;
  // Either the verified program ran from its own folder, or the launch failed with 7.
  if (result.exit_code == 0) {
    EXPECT_TRUE(testfiles::Exists(report)) << log;
  } else {
    EXPECT_EQ(result.exit_code, 7u) << log;
    EXPECT_NE(log.find("Failed to start game process ("), std::string::npos) << log;
  }
}

// The working folder a link to the install folder: the configuration there is the launcher's own
// and is taken. Re-pointed to another folder while the launcher waits for the previous game, it
// leads the game nowhere: the game starts in the launcher's folder, where its relative files go.
TEST_F(ElevationTest, AWorkingFolderRepointedWhileTheLauncherWaitsIsNotTheGamesFolder) {
  const systest::GameSetup game(sandbox_);
  const std::wstring work = sandbox_.root() + L"\\work";
  const std::wstring attacker = sandbox_.root() + L"\\attacker";
  const std::wstring previous_dir = sandbox_.root() + L"\\previous";
  ASSERT_TRUE(CreateDirectoryW(attacker.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(previous_dir.c_str(), nullptr));
  ASSERT_TRUE(testfiles::MakeUnixLink(sandbox_.install_dir(), work));
  ASSERT_TRUE(sandbox_.Install(L"sample_game.exe", previous_dir));
  const auto previous =
      systest::StartSampleGame(sandbox_, previous_dir + L"\\sample_game.exe", L"--run-ms 120000");
  ASSERT_TRUE(previous->started());

  systest::RunOptions options = systest::ReportingOptions(sandbox_, L"report.txt");  // relative: the game's folder
  options.working_dir = work;
  systest::RunningProgram launcher(
      sandbox_.launcher(),
      sandbox_.LauncherCommandLine(L"sample_game.exe --gamepid " + std::to_wstring(previous->process_id()) +
                                   L" --run-ms 500"),
      options);
  ASSERT_TRUE(launcher.started());
  // The reporter runs once the configuration was taken and the crash handler started, before the wait.
  const std::wstring reporter_ran = sandbox_.install_dir() + L"\\runs.log";
  for (ULONGLONG began = GetTickCount64(); !testfiles::Exists(reporter_ran) && GetTickCount64() - began < kWaitMs;) {
    Sleep(20);
  }
  ASSERT_TRUE(testfiles::Exists(reporter_ran)) << sandbox_.ReadLog();
  ASSERT_TRUE(testfiles::MakeUnixLink(attacker, work));
  TerminateProcess(previous->process(), 0);
  const auto result = launcher.Wait(kWaitMs);
  // The game writes its report as it ends, which may come after the launcher's last look.
  const std::wstring in_install = sandbox_.install_dir() + L"\\report.txt";
  const std::wstring in_attacker = attacker + L"\\report.txt";
  for (ULONGLONG began = GetTickCount64();
       !testfiles::Exists(in_install) && !testfiles::Exists(in_attacker) && GetTickCount64() - began < kWaitMs;) {
    Sleep(20);
  }
  const std::string log = sandbox_.ReadLog();
  EXPECT_EQ(result.exit_code, 0u) << log;
  EXPECT_FALSE(testfiles::Exists(in_attacker)) << log;
  EXPECT_FALSE(systest::ReadReport(in_install).empty()) << log;
}

// info.json, ~crashed and datafile.json planted as links in the run's temp folder while the
// launcher waits for the stop; the run then fails and its crash path writes nothing through them.
TEST_F(ElevationTest, LinksPlantedInTheRunsTempFolderAreNotWrittenThrough) {
  const std::wstring game = sandbox_.install_dir() + L"\\game.exe";
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(), game.c_str(), FALSE));
  UseGatedService(game);
  systest::RunningProgram launcher(sandbox_.launcher(), sandbox_.LauncherCommandLine(L"game.exe"), sandbox_.Options());
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(WaitForStopRequest());
  const std::wstring run_folder = OnlyRunFolder();
  ASSERT_FALSE(run_folder.empty());
  const std::vector<std::wstring> names = {L"info.json", L"~crashed", L"datafile.json"};
  std::vector<std::wstring> targets;
  for (const std::wstring& name : names) {
    targets.push_back(Protected(name + L".txt"));
    ASSERT_TRUE(testfiles::MakeUnixLink(targets.back(), run_folder + L"\\" + name));
  }
  // The service's program goes missing: the start fails and the run ends on its crash path.
  ASSERT_TRUE(service_->SetBinaryPath(service_dir_ + L"\\missing.exe"));
  ASSERT_TRUE(testfiles::WriteAll(gate_, ""));
  const auto result = launcher.Wait(kWaitMs);
  EXPECT_EQ(result.exit_code, 5u) << sandbox_.ReadLog();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(testfiles::ReadAll(targets[i]), kProtectedText) << Narrow(names[i]);
  }
}

// TMP's own parent swapped for a link to an admin-only folder while the launcher waits for the stop,
// a run folder of the same time code waiting there: the crash path writes its files in the run
// folder that it holds, which moved with the swap, and nothing in the admin-only folder.
TEST_F(ElevationTest, AFolderAboveTheHeldTempChainSwappedForALinkLeadsNoRunFileAway) {
  const std::wstring game = sandbox_.install_dir() + L"\\game.exe";
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(), game.c_str(), FALSE));
  UseGatedService(game);
  const std::wstring above = sandbox_.root() + L"\\above";
  const std::wstring tmp = above + L"\\tmp";
  ASSERT_TRUE(CreateDirectoryW(above.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(tmp.c_str(), nullptr));
  systest::RunOptions options = sandbox_.Options();
  options.tmp = tmp;
  systest::RunningProgram launcher(sandbox_.launcher(), sandbox_.LauncherCommandLine(L"game.exe"), options);
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(WaitForStopRequest());
  const std::vector<std::wstring> runs = systest::RunTempFolders(tmp);
  ASSERT_EQ(runs.size(), 1u);
  const std::wstring time_code = fs::path(runs[0]).filename().wstring();

  // The attacker's copy of the tree, in the admin-only folder, with an info.json to overwrite.
  const std::wstring decoy = protected_dir_ + L"\\tmp\\Korvalis\\bootstrapper\\" + time_code;
  fs::create_directories(decoy);
  const std::wstring decoy_summary = decoy + L"\\info.json";
  ASSERT_TRUE(testfiles::WriteAll(decoy_summary, kProtectedText));
  const std::wstring moved = sandbox_.root() + L"\\above-moved";
  ASSERT_TRUE(testfiles::SwapFolderForLink(above, moved, protected_dir_));

  ASSERT_TRUE(service_->SetBinaryPath(service_dir_ + L"\\missing.exe"));
  ASSERT_TRUE(testfiles::WriteAll(gate_, ""));
  const auto result = launcher.Wait(kWaitMs);
  EXPECT_EQ(result.exit_code, 5u) << sandbox_.ReadLog();
  EXPECT_EQ(testfiles::ReadAll(decoy_summary), kProtectedText);
  EXPECT_FALSE(testfiles::Exists(decoy + L"\\~crashed"));
  EXPECT_FALSE(testfiles::Exists(decoy + L"\\datafile.json"));
  // Written where the held folder went.
  const std::wstring held = moved + L"\\tmp\\Korvalis\\bootstrapper\\" + time_code;
  EXPECT_TRUE(testfiles::Exists(held + L"\\info.json"));
  EXPECT_TRUE(testfiles::Exists(held + L"\\~crashed"));
  EXPECT_TRUE(testfiles::Exists(held + L"\\datafile.json"));
}

// bootstrapper.log of the working folder planted as a link: the log is disabled for the run.
TEST_F(ElevationTest, ALogLinkInTheWorkingFolderIsNotAppendedTo) {
  const std::wstring work = sandbox_.root() + L"\\work";
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  sandbox_.WriteConfig(systest::MakeBootstrapData(sandbox_.service_name()), work);
  const std::wstring target = Protected(L"log.txt");
  ASSERT_TRUE(testfiles::MakeUnixLink(target, work + L"\\bootstrapper.log"));
  systest::RunOptions options = sandbox_.Options();
  options.working_dir = work;
  const auto result = sandbox_.RunLauncher(L"game.exe", options);
  EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);  // and the configuration there is not the launcher's
  EXPECT_EQ(testfiles::ReadAll(target), kProtectedText);
}

// A start-in folder of the player's holds a configuration naming another service (test_service.exe
// as the victim, running) with its digest: the launcher reads no configuration but its own folder's,
// and the victim is neither stopped nor started.
TEST_F(ElevationTest, AConfigurationInTheWorkingFolderNamesNoServiceOfItsChoosing) {
  const std::wstring victim_dir = sandbox_.root() + L"\\victim";
  ASSERT_TRUE(CreateDirectoryW(victim_dir.c_str(), nullptr));
  const std::wstring program = systest::CopyBuiltProgram(L"test_service.exe", victim_dir);
  ASSERT_FALSE(program.empty());
  const std::wstring control_log = victim_dir + L"\\controls.txt";
  ASSERT_TRUE(systest::WriteTestServiceOptions(program, L"--control-log " + QuoteArgument(control_log)));
  const ScopedService victim(systest::CaseServiceName("victim"), ServiceKind::kOwnProcess, program);
  ASSERT_TRUE(victim.created());
  ASSERT_TRUE(victim.Start());
  ASSERT_TRUE(victim.WaitForState(SERVICE_RUNNING));
  const std::wstring game = sandbox_.install_dir() + L"\\game.exe";
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(), game.c_str(), FALSE));

  sandbox_.WriteConfig(systest::MakeBootstrapData(sandbox_.service_name()));  // the genuine one
  const std::wstring work = sandbox_.root() + L"\\work";
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  BootstrapData planted = systest::MakeBootstrapData(victim.name());
  ASSERT_TRUE(systest::FillDigests(planted, game, program));
  sandbox_.WriteConfig(planted, work);
  systest::RunOptions options = sandbox_.Options();
  options.working_dir = work;
  const auto result = sandbox_.RunLauncher(L"game.exe", options);
  const std::string log = sandbox_.ReadLog(work);
  EXPECT_EQ(result.exit_code, 0xFFFFFFFFu) << log;
  EXPECT_EQ(systest::LogMessages(log), std::vector<std::string>{"Failed to open config file (1920).\n"}) << log;
  EXPECT_EQ(systest::ReadControlLog(control_log), std::vector<std::string>{"start"});
  EXPECT_EQ(victim.State(), static_cast<DWORD>(SERVICE_RUNNING));
}

// A link at the install folder's own "bootstrap.data.bin" leads to a configuration elsewhere: not
// the launcher's folder's file, refused the same way.
TEST_F(ElevationTest, AConfigurationLinkInTheInstallFolderIsNotRead) {
  const std::wstring elsewhere = sandbox_.root() + L"\\elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  sandbox_.WriteConfig(systest::MakeBootstrapData(sandbox_.service_name()), elsewhere);
  ASSERT_TRUE(testfiles::MakeUnixLink(elsewhere + L"\\bootstrap.data.bin", sandbox_.install_dir() + L"\\bootstrap.data.bin"));
  const auto result = sandbox_.RunLauncher(L"game.exe");
  const std::string log = sandbox_.ReadLog();
  EXPECT_EQ(result.exit_code, 0xFFFFFFFFu) << log;
  EXPECT_EQ(systest::LogMessages(log), std::vector<std::string>{"Failed to open config file (1920).\n"}) << log;
}

struct OwnProgramCase {
  const char* name;
  const wchar_t* game;  // as the command line names it
};

void PrintTo(const OwnProgramCase& c, std::ostream* out) { *out << c.name; }

class OwnProgramTest : public ElevationTest, public testing::WithParamInterface<OwnProgramCase> {};

// A configuration that accepts the crash reporter's (or the launcher's own) digest as the game's:
// the launcher starts neither as the game, whatever options follow, and refuses before hashing.
TEST_P(OwnProgramTest, TheLauncherNeverStartsItselfOrItsReporterAsTheGame) {
  const OwnProgramCase& c = GetParam();
  const systest::GameSetup setup(sandbox_);
  BootstrapData record = setup.record();
  const std::wstring game = sandbox_.install_dir() + L"\\" + c.game;
  ASSERT_TRUE(systest::FillDigests(record, game, setup.driver_path()));
  sandbox_.WriteConfig(record);
  const std::wstring arguments = QuoteArgument(c.game) + L" --folder_temp " + QuoteArgument(protected_dir_);
  const auto result = sandbox_.RunLauncher(arguments, sandbox_.Options());
  const std::string log = sandbox_.ReadLog();
  EXPECT_EQ(result.exit_code, 0xFFFFFFFEu) << log;
  EXPECT_EQ(systest::LogMessages(log), std::vector<std::string>{"Failed to open " + Narrow(game) + " (5).\n"}) << log;
  EXPECT_EQ(setup.service().RegistryCount(L"LoadCount"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Programs, OwnProgramTest, testing::Values(
    OwnProgramCase{"Reporter", L"bootstrappercrashhandler.exe"},
    OwnProgramCase{"ReporterInOtherCase", L"BootstrapperCrashHandler.EXE"},
    OwnProgramCase{"Launcher", L"bootstrapper.exe"}),
    [](const testing::TestParamInfo<OwnProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
