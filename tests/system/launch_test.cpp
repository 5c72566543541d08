// The game launch under Wine: the real launcher starts the sample game, which reports the command
// line and argv it received.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "game_support.h"
#include "harness.h"
#include "test_files.h"

namespace {

using systest::QuoteArgument;
using systest::Sandbox;
using testfiles::Narrow;

struct LaunchCase {
  const char* name;
  std::wstring game_folder;              // below install/, empty for install/ itself
  std::vector<std::wstring> arguments;   // the launcher's, after the game path
  std::wstring game_command_line;        // what the game receives; "$T" for the token
  std::vector<std::wstring> game_argv;   // after argv[0] (the game path); the token follows
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class GameLaunchTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(GameLaunchTest, TheGameReceivesItsPathTheArgumentsAndTheTokenLast) {
  const LaunchCase& c = GetParam();
  Sandbox sandbox;
  const std::wstring folder = c.game_folder.empty() ? sandbox.install_dir() : sandbox.install_dir() + L"\\" + c.game_folder;
  std::filesystem::create_directories(folder);
  const systest::GameSetup game(sandbox, folder);
  const std::wstring game_path = (c.game_folder.empty() ? L"" : c.game_folder + L"\\") + L"sample_game.exe";
  std::wstring arguments = QuoteArgument(game_path);
  for (const std::wstring& argument : c.arguments) arguments += L" " + QuoteArgument(argument);

  const std::wstring report = sandbox.root() + L"\\report.txt";
  const auto result = sandbox.RunLauncher(arguments, systest::ReportingOptions(sandbox, report));
  const std::string log = sandbox.ReadLog();
  EXPECT_EQ(result.exit_code, 0u) << log;

  std::wstring line = c.game_command_line;
  line.replace(line.find(L"$T"), 2, systest::Token());
  std::vector<std::string> expected = {Narrow(line), Narrow(game_path)};
  for (const std::wstring& argument : c.game_argv) expected.push_back(Narrow(argument));
  expected.push_back(Narrow(systest::Token()));
  EXPECT_EQ(systest::ReadReport(report), expected) << log;
  EXPECT_EQ(systest::LogMessages(log), std::vector<std::string>{"Success launching \"" + Narrow(line) + "\"\n"});
}

INSTANTIATE_TEST_SUITE_P(Table, GameLaunchTest, testing::Values(
    LaunchCase{"NoArguments", L"", {}, L"sample_game.exe $T", {}},
    LaunchCase{"SeveralArguments", L"", {L"-windowed", L"+map", L"e1m1", L"--x=1"},
               L"sample_game.exe -windowed +map e1m1 --x=1 $T", {L"-windowed", L"+map", L"e1m1", L"--x=1"}},
    // The launcher's own split is undone exactly, so every boundary survives.
    LaunchCase{"ArgumentsWithSpacesQuotesAndEmpty", L"",
               {L"two words", L"tab\there", L"say \"hi\"", L"", L"C:\\My Games\\", L"plain\\"},
               L"sample_game.exe \"two words\" \"tab\there\" \"say \\\"hi\\\"\" \"\" \"C:\\My Games\\\\\" plain\\ $T",
               {L"two words", L"tab\there", L"say \"hi\"", L"", L"C:\\My Games\\", L"plain\\"}},
    LaunchCase{"GamePathWithSpaces", L"My Game", {L"-x"}, L"\"My Game\\sample_game.exe\" -x $T", {L"-x"}},
    // Three elements: "--gamepid" without an id after it is an ordinary argument, and so is it
    // anywhere but right after the game path.
    LaunchCase{"GamePidAsLastOfThree", L"", {L"--gamepid"}, L"sample_game.exe --gamepid $T", {L"--gamepid"}},
    LaunchCase{"GamePidNotSecond", L"", {L"a", L"--gamepid", L"1"}, L"sample_game.exe a --gamepid 1 $T",
               {L"a", L"--gamepid", L"1"}}),
    [](const testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

TEST(GameLaunchTest, TheGameRunsInTheLaunchersFolder) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  // The game's working folder is the launcher's own folder (the configuration is taken only there,
  // so the launcher's working folder leads there too when the run starts).
  const std::wstring report = L"relative-report.txt";  // written in the game's working folder
  const auto result = sandbox.RunLauncher(L"sample_game.exe --exit-code 5", systest::ReportingOptions(sandbox, report));
  EXPECT_EQ(result.exit_code, 0u) << sandbox.ReadLog();
  EXPECT_FALSE(systest::ReadReport(sandbox.install_dir() + L"\\" + report).empty());
  EXPECT_NE(sandbox.ReadLog().find("Success launching \"sample_game.exe --exit-code 5 "), std::string::npos);
}

// A game file that is verified but is no program: the start itself fails, with the error and both
// texts logged, and no registry look-up for any error but 740.
TEST(FailedLaunchTest, IsCode7WithTheErrorAndBothTextsLogged) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring game_path = L"notes.exe";
  ASSERT_TRUE(testfiles::WriteAll(sandbox.install_dir() + L"\\" + game_path, "not a program\r\n"));
  BootstrapData record = game.record();
  ASSERT_TRUE(systest::FillDigests(record, sandbox.install_dir() + L"\\" + game_path, game.driver_path()));
  sandbox.WriteConfig(record);

  const auto result = sandbox.RunLauncher(QuoteArgument(game_path) + L" -x");
  const std::string log = sandbox.ReadLog();
  EXPECT_EQ(result.exit_code, 7u) << log;
  const std::vector<std::string> messages = systest::LogMessages(log);
  ASSERT_EQ(messages.size(), 1u) << log;
  // The application path is always the launcher's folder joined with the game path.
  const std::string application = Narrow(sandbox.install_dir() + L"\\" + game_path);
  const std::string command_line = Narrow(QuoteArgument(game_path) + L" -x " + systest::Token());
  EXPECT_EQ(messages[0].rfind("Failed to start game process (", 0), 0u) << log;
  EXPECT_NE(messages[0].find("): \"" + application + "\" \"" + command_line + "\".\n"), std::string::npos) << log;
  // A failed launch leaves the driver service running.
  EXPECT_EQ(game.service().State(), static_cast<DWORD>(SERVICE_RUNNING));
}

struct UnverifiableGameCase {
  const char* name;
  bool absolute;  // the game path given as an absolute path to the existing game
};

void PrintTo(const UnverifiableGameCase& c, std::ostream* out) { *out << c.name; }

class UnverifiableGameTest : public testing::TestWithParam<UnverifiableGameCase> {};

// The game is hashed where the launch would look for it, the launcher's folder joined with the
// game path, so a game that is not there fails the verification before any launch.
TEST_P(UnverifiableGameTest, FailsTheDigestStepWithTheJoinedPath) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring game_path = GetParam().absolute ? sandbox.install_dir() + L"\\sample_game.exe" : L"missing.exe";
  const auto result = sandbox.RunLauncher(QuoteArgument(game_path));
  const std::string log = sandbox.ReadLog();
  EXPECT_EQ(result.exit_code, 0xFFFFFFFEu) << log;
  // The open's error: 2 for the missing file; for the joined absolute path 123 on Windows, 3 under Wine.
  const std::string line = "Failed to open " + Narrow(sandbox.install_dir() + L"\\" + game_path) + " (";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("Success launching"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, UnverifiableGameTest,
                         testing::Values(UnverifiableGameCase{"MissingGame", false},
                                         UnverifiableGameCase{"AbsolutePath", true}),
                         [](const testing::TestParamInfo<UnverifiableGameCase>& info) { return std::string(info.param.name); });

}  // namespace
