// The game instance watch and the previous-game wait under Wine, with the real launcher and sample
// games. No case measures time: each shows what was still running, or had ended, at the launcher's end.
#include <gtest/gtest.h>

#include <cctype>
#include <cwctype>
#include <string>
#include <vector>

#include "game_support.h"
#include "harness.h"
#include "poll_until.h"
#include "test_files.h"

namespace {

using systest::QuoteArgument;
using systest::Sandbox;

// Long enough to outlive any launcher run of these cases; such a process is ended by the case.
// A launcher that counted it would still run when it ends, so the case sees it ended.
constexpr int kOutlivesTheRunMs = 60000;
// Guards against a hung case; never a measure of speed.
constexpr DWORD kGuardMs = 120000;

using testfiles::PollUntil;

// The file's last write time, 0 when it cannot be read.
ULONGLONG LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

std::wstring UpperToken() {
  std::wstring token = systest::Token();
  for (wchar_t& c : token) c = static_cast<wchar_t>(towupper(c));
  return token;
}

// ---- Processes that do not count ----------------------------------------------------------

struct UnmarkedCase {
  const char* name;
  const wchar_t* folder;  // relative to the sandbox root
  bool upper_case_token;
  bool token;
};

void PrintTo(const UnmarkedCase& c, std::ostream* out) { *out << c.name; }

class UnmarkedProcessTest : public testing::TestWithParam<UnmarkedCase> {};

TEST_P(UnmarkedProcessTest, DoesNotHoldTheLauncher) {
  const UnmarkedCase& c = GetParam();
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring folder = sandbox.root() + L"\\" + c.folder;
  CreateDirectoryW(folder.c_str(), nullptr);
  ASSERT_TRUE(sandbox.Install(L"sample_game.exe", folder));
  std::wstring arguments = L"--run-ms " + std::to_wstring(kOutlivesTheRunMs);
  if (c.token) arguments += L" " + (c.upper_case_token ? UpperToken() : systest::Token());
  const auto other = systest::StartSampleGame(sandbox, folder + L"\\sample_game.exe", arguments);

  const auto result = sandbox.RunLauncher(L"sample_game.exe");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_TRUE(systest::IsRunning(*other));
}

INSTANTIATE_TEST_SUITE_P(Table, UnmarkedProcessTest, testing::Values(
    UnmarkedCase{"CopyOutsideTheFolderWithTheToken", L"outside", false, true},
    UnmarkedCase{"InTheFolderWithoutTheToken", L"install\\bin", false, false},
    UnmarkedCase{"InTheFolderWithTheTokenInOtherCase", L"install\\bin", true, true}),
    [](const testing::TestParamInfo<UnmarkedCase>& info) { return std::string(info.param.name); });

// The launcher's own command line carries the token (a game that restarts itself through the
// launcher forwards its arguments, which end in it): the launcher does not count itself, and ends
// after its game.
TEST(GameInstanceWatchTest, TheLauncherWithTheTokenInItsOwnArgumentsEndsAfterItsGame) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring report = sandbox.root() + L"\\game.txt";
  systest::RunOptions options = systest::ReportingOptions(sandbox, report);
  options.timeout_ms = kGuardMs;  // a launcher that counted itself would never end
  const auto result = sandbox.RunLauncher(L"sample_game.exe " + systest::Token(), options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  const std::vector<std::string> lines = systest::ReadReport(report);
  ASSERT_FALSE(lines.empty()) << "the game did not run";
  EXPECT_EQ(lines.back(), testfiles::Narrow(systest::Token()));
}

// ---- Processes that hold the launcher -----------------------------------------------------

// The game ends at once and leaves two children with the token; each writes its report just
// before it ends, so both reports exist when the launcher may end.
TEST(GameInstanceWatchTest, StaysWhileChildrenOfTheGameCarryTheToken) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring report = sandbox.root() + L"\\game.txt";
  systest::RunningProgram launcher(sandbox.launcher(),
                                   sandbox.LauncherCommandLine(L"sample_game.exe --children 2 --child-run-ms 4000"),
                                   systest::ReportingOptions(sandbox, report));
  const auto result = launcher.Wait(60000);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_FALSE(systest::ReadReport(report).empty());
  for (const wchar_t* child : {L".child0", L".child1"}) {
    const std::vector<std::string> lines = systest::ReadReport(report + child);
    ASSERT_FALSE(lines.empty()) << "the launcher ended before child " << testfiles::Narrow(child);
    EXPECT_EQ(lines.back(), testfiles::Narrow(systest::Token()));
  }
}

// A folder beside the launcher's whose name begins with the launcher folder's name counts as inside.
// The sibling's game starts only once the launcher has started its own, so that only the watch can
// make the launcher wait for it; it outlives the launcher's game and reports as it ends.
TEST(GameInstanceWatchTest, ASiblingFolderThatBeginsWithTheFoldersNameCounts) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring sibling = sandbox.install_dir() + L"-old";
  CreateDirectoryW(sibling.c_str(), nullptr);
  ASSERT_TRUE(sandbox.Install(L"sample_game.exe", sibling));
  const std::wstring report = sandbox.root() + L"\\sibling.txt";
  systest::RunningProgram launcher(sandbox.launcher(), sandbox.LauncherCommandLine(L"sample_game.exe --run-ms 6000"),
                                   sandbox.Options());
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(PollUntil(kGuardMs, [&] { return sandbox.ReadLog().find(": Success launching \"") != std::string::npos; }))
      << sandbox.ReadLog();
  const auto other = systest::StartSampleGame(
      sandbox, sibling + L"\\sample_game.exe",
      L"--run-ms 12000 --report " + QuoteArgument(report) + L" " + systest::Token());
  const auto result = launcher.Wait(kGuardMs);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_FALSE(systest::ReadReport(report).empty()) << "the launcher ended while the sibling's game ran";
}

// The launcher runs `game_arguments` and, once the game is launched, `extras` marked sample games
// of its install folder start beside it, each with its own arguments and the token. The launcher's
// log shows the launch; the extras start only then, so that they meet a launcher in its watch.
struct LaunchedWithExtras {
  std::unique_ptr<systest::RunningProgram> launcher;
  std::vector<std::unique_ptr<systest::RunningProgram>> extras;
};

LaunchedWithExtras LaunchThenStartExtras(const Sandbox& sandbox, const std::wstring& game_arguments,
                                         const std::vector<std::wstring>& extras) {
  LaunchedWithExtras run;
  run.launcher = std::make_unique<systest::RunningProgram>(
      sandbox.launcher(), sandbox.LauncherCommandLine(L"sample_game.exe " + game_arguments), sandbox.Options());
  for (int i = 0; i < 1200 && sandbox.ReadLog().find("Success launching") == std::string::npos; ++i) Sleep(50);
  EXPECT_NE(sandbox.ReadLog().find("Success launching"), std::string::npos) << sandbox.ReadLog();
  for (const std::wstring& arguments : extras) {
    run.extras.push_back(systest::StartSampleGame(sandbox, sandbox.install_dir() + L"\\sample_game.exe",
                                                  arguments + L" " + systest::Token()));
  }
  return run;
}

// The watch tests the process that held it at the last pass again, command line included: once that
// process's token is gone, the launcher ends although the process still runs.
TEST(GameInstanceWatchTest, AMarkedProcessThatLosesItsTokenNoLongerHoldsTheLauncher) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring report = sandbox.root() + L"\\extra.txt";
  LaunchedWithExtras run = LaunchThenStartExtras(
      sandbox, L"--run-ms 2000",
      {L"--run-ms " + std::to_wstring(kOutlivesTheRunMs) + L" --drop-token-ms 6000 --report " + QuoteArgument(report)});
  const auto result = run.launcher->Wait(120000);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_FALSE(systest::ReadReport(report + L".dropped").empty()) << "the launcher ended while the token was there";
  EXPECT_TRUE(systest::IsRunning(*run.extras[0])) << "the launcher stayed after the token was gone";
}

// Marked processes that end one after the other: whichever held the last pass, its end leaves the
// pass to find the next, and the launcher ends only after the last of them.
TEST(GameInstanceWatchTest, EachMarkedProcessEndingLeavesTheWatchToTheOthers) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring report = sandbox.root() + L"\\extra";
  std::vector<std::wstring> extras;
  for (int i = 0; i < 3; ++i) {
    extras.push_back(L"--run-ms " + std::to_wstring(3000 + 3000 * i) + L" --report " +
                     QuoteArgument(report + std::to_wstring(i) + L".txt"));
  }
  LaunchedWithExtras run = LaunchThenStartExtras(sandbox, L"--run-ms 2000", extras);
  const auto result = run.launcher->Wait(120000);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(systest::ReadReport(report + std::to_wstring(i) + L".txt").empty())
        << "the launcher ended while extra " << i << " ran";
  }
}

// ---- The previous-game wait ---------------------------------------------------------------

// The previous game ends on its own and writes its report as it ends; the game that the launcher
// starts writes its own report as it ends. The order of the two writes shows the launch came after
// the previous game's end, whatever pause the launcher keeps.
TEST(PreviousGameTest, UpperCaseGamePidWaitsForThatProcessAndForwardsOnlyTheRest) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring outside = sandbox.root() + L"\\previous";
  CreateDirectoryW(outside.c_str(), nullptr);
  ASSERT_TRUE(sandbox.Install(L"sample_game.exe", outside));
  const std::wstring previous_report = sandbox.root() + L"\\previous.txt";
  const auto previous = systest::StartSampleGame(sandbox, outside + L"\\sample_game.exe",
                                                 L"--run-ms 8000 --report " + QuoteArgument(previous_report));
  const std::wstring report = sandbox.root() + L"\\game.txt";
  systest::RunningProgram launcher(
      sandbox.launcher(),
      sandbox.LauncherCommandLine(L"sample_game.exe --GAMEPID " + std::to_wstring(previous->process_id()) + L" last"),
      systest::ReportingOptions(sandbox, report));

  const auto result = launcher.Wait(kGuardMs);
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  const std::vector<std::string> lines = systest::ReadReport(report);
  EXPECT_EQ(lines, (std::vector<std::string>{"sample_game.exe last " + testfiles::Narrow(systest::Token()),
                                              "sample_game.exe", "last", testfiles::Narrow(systest::Token())}));
  ASSERT_EQ(WaitForSingleObject(previous->process(), kGuardMs), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_FALSE(systest::ReadReport(previous_report).empty()) << "the previous game did not run to its end";
  EXPECT_LT(LastWriteTime(previous_report), LastWriteTime(report)) << "the game was launched before the previous one ended";
}

// While a handle to the ended process is held (here by the test), it still opens and the wait
// returns at once.
TEST(PreviousGameTest, AnEndedProcessStillHeldLetsTheLauncherGoOn) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring outside = sandbox.root() + L"\\previous";
  CreateDirectoryW(outside.c_str(), nullptr);
  ASSERT_TRUE(sandbox.Install(L"sample_game.exe", outside));
  const auto previous = systest::StartSampleGame(sandbox, outside + L"\\sample_game.exe", L"--run-ms 0");
  ASSERT_EQ(WaitForSingleObject(previous->process(), 30000), WAIT_OBJECT_0);
  const auto result = sandbox.RunLauncher(L"sample_game.exe --gamepid " + std::to_wstring(previous->process_id()));
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_TRUE(systest::HasMessage(sandbox.ReadLog(),
                                  "Success launching \"sample_game.exe " + testfiles::Narrow(systest::Token()) + "\"\n"))
      << sandbox.ReadLog();
}

struct UnopenedCase {
  const char* name;
  const wchar_t* process_id;
};

void PrintTo(const UnopenedCase& c, std::ostream* out) { *out << c.name; }

class UnopenedPreviousGameTest : public testing::TestWithParam<UnopenedCase> {};

TEST_P(UnopenedPreviousGameTest, EndsTheRunWithItsLineAndMinusOne) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const auto result = sandbox.RunLauncher(L"sample_game.exe --gamepid " + QuoteArgument(GetParam().process_id) + L" x");
  EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);
  const std::vector<std::string> messages = systest::LogMessages(sandbox.ReadLog());
  ASSERT_EQ(messages.size(), 1u) << sandbox.ReadLog();
  const std::string& line = messages[0];
  const std::string prefix = "Failed to open game process (";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The number is the open's Windows error: digits, then ")\n" and nothing else.
  const std::string rest = line.substr(prefix.size());
  ASSERT_GE(rest.size(), 3u) << line;
  EXPECT_EQ(rest.substr(rest.size() - 2), ")\n") << line;
  for (size_t i = 0; i + 2 < rest.size(); ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(rest[i]))) << line;
  EXPECT_NE(rest, "0)\n") << line;
}

INSTANTIATE_TEST_SUITE_P(Table, UnopenedPreviousGameTest, testing::Values(
    UnopenedCase{"NoDigits", L"abc"},
    UnopenedCase{"Empty", L""},
    UnopenedCase{"Zero", L"0"},
    UnopenedCase{"Negative", L"-5"}),
    [](const testing::TestParamInfo<UnopenedCase>& info) { return std::string(info.param.name); });

}  // namespace
