// The launcher against real services under Wine: the driver service opened, verified, stopped until
// stopped, started, and asked once to stop at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "launch_token.h"
#include "service_fixture.h"
#include "test_files.h"

namespace {

using systest::LogMessages;
using systest::QuoteArgument;
using systest::Sandbox;
using systest::ScopedService;
using systest::ServiceKind;

constexpr DWORD kWaitForServiceMs = 60000;  // generous: only a broken run ever waits this long

// A sandbox whose configuration accepts its "game.exe" and the driver service's program, which
// lives in a folder of its own beside the install folder.
class ServiceControlTest : public testing::Test {
 protected:
  void SetUp() override {
    service_folder_ = sandbox_.root() + L"\\service";
    control_log_ = service_folder_ + L"\\controls.txt";
    gate_ = service_folder_ + L"\\gate";
    ASSERT_TRUE(CreateDirectoryW(service_folder_.c_str(), nullptr));
    // The sample game as "game.exe": run without options it ends at once.
    ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(), game_file().c_str(), FALSE));
  }

  std::wstring game_file() const { return sandbox_.install_dir() + L"\\game.exe"; }

  // test_service.exe as the driver service, with `options` beside it so that its binary path stays
  // the bare file path the launcher hashes. Every control is recorded in control_log_.
  void UseTestService(const std::wstring& options) {
    const std::wstring program = systest::CopyBuiltProgram(L"test_service.exe", service_folder_);
    ASSERT_FALSE(program.empty());
    ASSERT_TRUE(systest::WriteTestServiceOptions(program, options + L" --control-log " + QuoteArgument(control_log_)));
    service_ = std::make_unique<ScopedService>(sandbox_.service_name(), ServiceKind::kOwnProcess, program);
    ASSERT_TRUE(service_->created());
    AcceptFiles(program);
  }

  void UseSampleDriver() {
    const std::wstring driver = systest::CopyBuiltProgram(L"sample_driver.sys", service_folder_);
    ASSERT_FALSE(driver.empty());
    service_ = std::make_unique<ScopedService>(sandbox_.service_name(), ServiceKind::kKernelDriver, driver);
    ASSERT_TRUE(service_->created());
    AcceptFiles(driver);
  }

  void AcceptFiles(const std::wstring& driver) {
    BootstrapData record = systest::MakeBootstrapData(sandbox_.service_name());
    ASSERT_TRUE(systest::FillDigests(record, game_file(), driver));
    sandbox_.WriteConfig(record);
  }

  void StartService() {
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(service_->WaitForState(SERVICE_RUNNING));
  }

  std::vector<std::string> Controls() const { return systest::ReadControlLog(control_log_); }
  std::vector<std::string> Messages() const { return LogMessages(sandbox_.ReadLog()); }
  // A complete run's only line: the game's start.
  std::vector<std::string> LaunchLine(const std::wstring& arguments = L"") const {
    return {"Success launching \"game.exe " + testfiles::Narrow(arguments.empty() ? L"" : arguments + L" ") +
            testfiles::Narrow(kLaunchToken) + "\"\n"};
  }

  // Waits until the control log holds `line`; false after kWaitForServiceMs.
  bool WaitForControl(const std::string& line) const {
    for (ULONGLONG began = GetTickCount64(); GetTickCount64() - began < kWaitForServiceMs; Sleep(20)) {
      const std::vector<std::string> lines = Controls();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    }
    return false;
  }

  Sandbox sandbox_;
  std::wstring service_folder_;
  std::wstring control_log_;
  std::wstring gate_;  // a service started with --stop-gate stays stop pending until this file exists
  std::unique_ptr<ScopedService> service_;
};

TEST_F(ServiceControlTest, AMissingServiceEndsTheRunWithOne) {
  sandbox_.WriteConfig(systest::MakeBootstrapData(sandbox_.service_name()));
  const auto result = sandbox_.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to open service " + sandbox_.service_name() + " (1060).\n"});
}

TEST_F(ServiceControlTest, AStoppedServiceIsStartedAndAskedOnceToStopAtTheEndWithoutAWait) {
  // The gate is never opened during the run: a launcher that waited for the final stop would hang.
  UseTestService(L"--stop-gate " + QuoteArgument(gate_));
  ASSERT_EQ(service_->State(), static_cast<DWORD>(SERVICE_STOPPED));
  const auto result = sandbox_.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, 0u) << sandbox_.ReadLog();
  EXPECT_EQ(Messages(), LaunchLine()) << sandbox_.ReadLog();
  EXPECT_EQ(Controls(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(service_->State(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  ASSERT_TRUE(testfiles::WriteAll(gate_, ""));
  EXPECT_TRUE(service_->WaitForState(SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, ASlowStopIsWaitedForBeforeTheStart) {
  UseTestService(L"--stop-delay-ms 500");
  StartService();
  const auto result = sandbox_.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, 0u) << sandbox_.ReadLog();
  EXPECT_EQ(Messages(), LaunchLine()) << sandbox_.ReadLog();
  // The first instance reported stopped before the launcher started the second one, which then
  // got exactly one stop request at the end.
  const std::vector<std::string> lines = Controls();
  const auto stopped = std::find(lines.begin(), lines.end(), "stopped");
  const auto restart = std::find(lines.begin() + 1, lines.end(), "start");
  ASSERT_NE(restart, lines.end()) << "the launcher did not start the service";
  EXPECT_LT(stopped, restart);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start"), 2);
  EXPECT_EQ(std::vector<std::string>(restart, lines.end()), (std::vector<std::string>{"start", "stop"}));
}

// A service held in its stop forever: Wine refuses the repeated requests with 1061 while the
// service is stop pending. (One that ignores stops while running is ended by Wine's service
// manager at the second request, so it cannot hold the launcher here.)
TEST_F(ServiceControlTest, AServiceThatNeverStopsEndsTheWaitAfterThirtySecondsWithThree) {
  UseTestService(L"--stop-gate " + QuoteArgument(gate_));
  StartService();
  const auto result = sandbox_.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, 3u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Service did not stop within 30000 ms (state 3, stop pending).\n"});
  const std::vector<std::string> lines = Controls();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start"), 1) << "no start after a failed stop";
  EXPECT_EQ(service_->State(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  ASSERT_TRUE(testfiles::WriteAll(gate_, ""));
}

TEST_F(ServiceControlTest, AStartThatFindsNoProgramEndsTheRunWithFive) {
  UseTestService(L"--stop-gate " + QuoteArgument(gate_));
  StartService();
  systest::RunningProgram launcher(sandbox_.launcher(), sandbox_.LauncherCommandLine(L"game.exe"), sandbox_.Options());
  ASSERT_TRUE(launcher.started());
  // Verified and asked to stop: now the program goes missing before the launcher's start.
  ASSERT_TRUE(WaitForControl("stop"));
  ASSERT_TRUE(service_->SetBinaryPath(service_folder_ + L"\\missing.exe"));
  ASSERT_TRUE(testfiles::WriteAll(gate_, ""));
  const auto result = launcher.Wait(kWaitForServiceMs);
  EXPECT_EQ(result.exit_code, 5u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to start service (2).\n"});
  EXPECT_EQ(service_->State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, AMismatchingGameLeavesTheServiceUntouched) {
  UseTestService(L"");
  StartService();
  ASSERT_TRUE(testfiles::WriteAll(game_file(), "another game"));
  const auto result = sandbox_.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, 9u);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to match game digest index (0).\n"});
  EXPECT_EQ(Controls(), std::vector<std::string>{"start"});
  EXPECT_EQ(service_->State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceControlTest, AWorkingFolderOtherThanTheLaunchersIsRefusedBeforeTheService) {
  UseTestService(L"");
  StartService();
  // The run's current directory holds a copy of the configuration and a game.exe of its own: the
  // configuration is not the launcher's folder's, so nothing after it runs.
  const std::wstring elsewhere = sandbox_.root() + L"\\elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW((sandbox_.install_dir() + L"\\bootstrap.data.bin").c_str(),
                        (elsewhere + L"\\bootstrap.data.bin").c_str(), FALSE));
  ASSERT_TRUE(testfiles::WriteAll(elsewhere + L"\\game.exe", "a different game"));
  systest::RunOptions options = sandbox_.Options();
  options.working_dir = elsewhere;
  const auto result = sandbox_.RunLauncher(L"game.exe", options);
  EXPECT_EQ(result.exit_code, 0xFFFFFFFFu) << sandbox_.ReadLog(elsewhere);
  EXPECT_EQ(LogMessages(sandbox_.ReadLog(elsewhere)), std::vector<std::string>{"Failed to open config file (1920).\n"});
  EXPECT_EQ(Controls(), std::vector<std::string>{"start"});
}

TEST_F(ServiceControlTest, TheSampleDriverIsReloadedForTheRunAndUnloadedAtItsEnd) {
  UseSampleDriver();
  StartService();
  EXPECT_EQ(service_->RegistryCount(L"LoadCount"), 1u);
  // The game lives a while, so that the test sees the driver running beside it.
  const std::wstring arguments = L"--run-ms 5000";
  systest::RunningProgram launcher(sandbox_.launcher(), sandbox_.LauncherCommandLine(L"game.exe " + arguments),
                                   sandbox_.Options());
  ASSERT_TRUE(launcher.started());
  for (ULONGLONG began = GetTickCount64(); Messages().empty() && GetTickCount64() - began < kWaitForServiceMs;) Sleep(50);
  EXPECT_EQ(Messages(), LaunchLine(arguments)) << sandbox_.ReadLog();
  EXPECT_EQ(service_->State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(service_->RegistryCount(L"LoadCount"), 2u);
  const auto result = launcher.Wait(kWaitForServiceMs);
  EXPECT_EQ(result.exit_code, 0u) << sandbox_.ReadLog();
  // Stopped and unloaded by the launcher, loaded again by its start, unloaded by its final stop.
  ASSERT_TRUE(service_->WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(service_->RegistryCount(L"LoadCount"), 2u);
  EXPECT_EQ(service_->RegistryCount(L"UnloadCount"), 2u);
}

}  // namespace
