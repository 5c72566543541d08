// Hostile command lines and paths through the real launcher, with Wine's heap checks on: each run
// ends in one of the launcher's own outcomes, never a crash, a hang or a heap complaint.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "checked_run.h"
#include "failure_codes.h"
#include "game_support.h"
#include "harness.h"
#include "test_files.h"

namespace {

using robustness::CheckedRun;
using systest::Sandbox;
using testfiles::Narrow;

constexpr size_t kCommandLineLimit = 32767;  // CreateProcessW's limit, the terminator included

// A run that ended on its own, in one of `codes`, with nothing for the heap checks to say.
void ExpectOwnOutcome(const CheckedRun& run, const std::set<DWORD>& codes, const std::string& log) {
  ASSERT_TRUE(run.started) << "start refused with " << run.start_error;
  EXPECT_FALSE(run.timed_out) << log;
  EXPECT_FALSE(robustness::IsCrashCode(run.exit_code)) << std::hex << run.exit_code << "\n" << log;
  EXPECT_TRUE(codes.count(run.exit_code) == 1) << "exit code " << std::hex << run.exit_code << "\n" << log;
  EXPECT_FALSE(robustness::HasHeapComplaint(run.errors)) << run.errors;
}

CheckedRun RunLauncherChecked(const std::wstring& program, const std::wstring& command_line,
                              const std::wstring& working_dir, const std::wstring& tmp, const std::wstring& report = L"") {
  return robustness::RunChecked(program, command_line, working_dir, tmp, {{L"SAMPLE_GAME_REPORT", report}});
}

bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A folder path of at least `length` characters below `base`, made of nested folders of 100.
std::wstring DeepFolder(const std::wstring& base, size_t length) {
  std::wstring folder = base;
  for (wchar_t name = L'a'; folder.size() < length; ++name) folder += L"\\" + std::wstring(100, name);
  std::filesystem::create_directories(folder);
  return folder;
}

// ---- Command lines -------------------------------------------------------------------------

// Arguments of a quote each, written as \" (three characters with the space) on the launcher's
// line and "\"" (five) on the game's: the game's command line outgrows its buffer and is cut at
// 32,766 characters, losing the launch token, so the watch finds no marked game and the run ends 0.
TEST(HostileCommandLineTest, AtTheLimitTheGamesLineIsCutToItsBuffer) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  std::wstring line = sandbox.LauncherCommandLine(L"sample_game.exe");
  while (line.size() + 3 <= kCommandLineLimit - 1) line += L" \\\"";
  line.append(kCommandLineLimit - 1 - line.size(), L'x');
  ASSERT_EQ(line.size(), kCommandLineLimit - 1);

  const CheckedRun run = RunLauncherChecked(sandbox.launcher(), line, sandbox.install_dir(), sandbox.tmp_dir());
  const std::string log = sandbox.ReadLog();
  ExpectOwnOutcome(run, {0}, log.substr(0, 300));
  const std::vector<std::string> messages = systest::LogMessages(log);
  ASSERT_EQ(messages.size(), 1u);
  const std::string head = "Success launching \"sample_game.exe \"\\\"\" ";
  EXPECT_EQ(messages[0].rfind(head, 0), 0u) << messages[0].substr(0, 200);
  EXPECT_EQ(messages[0].size(), std::string("Success launching \"\"\n").size() + kCommandLineLimit - 1);
  EXPECT_EQ(messages[0].find(Narrow(systest::Token())), std::string::npos);
}

// One character more than CreateProcessW takes: Windows refuses the start. Wine 8 starts it with
// the line cut to 32,766 characters (the last "y" lost); the launcher passes on what it got, whole,
// since the game's line is shorter than its own.
TEST(HostileCommandLineTest, BeyondTheLimitIsRefusedOrPassedOn) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring head = sandbox.LauncherCommandLine(L"sample_game.exe ");
  std::wstring argument(kCommandLineLimit - head.size(), L'y');
  const std::wstring line = head + argument;
  ASSERT_EQ(line.size(), kCommandLineLimit);
  const CheckedRun run = RunLauncherChecked(sandbox.launcher(), line, sandbox.install_dir(), sandbox.tmp_dir());
  if (!run.started) {
    EXPECT_TRUE(run.start_error == ERROR_FILENAME_EXCED_RANGE || run.start_error == ERROR_INVALID_PARAMETER)
        << run.start_error;
    return;
  }
  argument.pop_back();  // the system's cut
  const std::string log = sandbox.ReadLog();
  ExpectOwnOutcome(run, {0}, log.substr(0, 300));
  const std::vector<std::string> messages = systest::LogMessages(log);
  ASSERT_EQ(messages.size(), 1u);
  const std::string expected =
      "Success launching \"sample_game.exe " + Narrow(argument) + " " + Narrow(systest::Token()) + "\"\n";
  EXPECT_EQ(messages[0].size(), expected.size());
  EXPECT_TRUE(messages[0] == expected);
}

// A game whose command line is 32,766 characters, the longest a process can have, with the token
// at its very end: the launch buffer holds it whole, and the watch reads all of it in every pass,
// so the launcher stays until the game has ended and written its report.
TEST(HostileCommandLineTest, AMarkedGameWithTheLongestLineHoldsTheWatch) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring report = sandbox.root() + L"\\game.txt";
  constexpr size_t kQuotes = 200;  // each "\"" on the game's line is two characters longer than \" on the launcher's
  std::wstring arguments = L"sample_game.exe --run-ms 4000 --report " + systest::QuoteArgument(report);
  for (size_t i = 0; i < kQuotes; ++i) arguments += L" \\\"";
  // The game's line: its name, the arguments grown by the quoting, a space and the token.
  const std::wstring token = systest::Token();
  const size_t game_line_so_far = arguments.size() + 2 * kQuotes + 1 + token.size();
  arguments += L" " + std::wstring(kCommandLineLimit - 1 - game_line_so_far - 1, L'x');
  const std::wstring line = sandbox.LauncherCommandLine(arguments);
  ASSERT_LT(line.size(), kCommandLineLimit);

  const CheckedRun run = RunLauncherChecked(sandbox.launcher(), line, sandbox.install_dir(), sandbox.tmp_dir());
  ExpectOwnOutcome(run, {0}, sandbox.ReadLog().substr(0, 300));
  const std::vector<std::string> lines = systest::ReadReport(report);
  ASSERT_FALSE(lines.empty()) << "the launcher ended before the game";
  EXPECT_EQ(lines.front().size(), kCommandLineLimit - 1);
  EXPECT_EQ(lines.back(), Narrow(token));
}

// Raw launcher command lines full of quotes and backslashes: the game receives exactly the
// arguments the launcher's own split found, then the token.
struct QuotedCase {
  const char* name;
  const wchar_t* arguments;  // the launcher's, raw, after the game path
};

void PrintTo(const QuotedCase& c, std::ostream* out) { *out << c.name; }

class QuotedArgumentsTest : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedArgumentsTest, TheGameGetsTheLaunchersSplitBack) {
  Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  const std::wstring line = sandbox.LauncherCommandLine(std::wstring(L"sample_game.exe ") + GetParam().arguments);
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> expected;
  for (int i = 1; i < count; ++i) expected.push_back(Narrow(argv[i]));
  LocalFree(argv);
  expected.push_back(Narrow(systest::Token()));

  const std::wstring report = sandbox.root() + L"\\report.txt";
  const CheckedRun run = RunLauncherChecked(sandbox.launcher(), line, sandbox.install_dir(), sandbox.tmp_dir(), report);
  const std::string log = sandbox.ReadLog();
  ExpectOwnOutcome(run, {0}, log);
  std::vector<std::string> received = systest::ReadReport(report);
  ASSERT_FALSE(received.empty()) << log;
  received.erase(received.begin());  // the command line itself
  EXPECT_EQ(received, expected) << log;
}

INSTANTIATE_TEST_SUITE_P(Lines, QuotedArgumentsTest, testing::Values(
    QuotedCase{"BackslashesBeforeQuotes", LR"(a\\\"b c" d\\\\"e f)"},
    QuotedCase{"UnterminatedQuote", LR"("unterminated \\ arg\)"},
    QuotedCase{"RunsOfQuotes", LR"(""""""" \"\" ""\"" "" \)"},
    QuotedCase{"RunsOfBackslashes", LR"(\ \\ "\\" "a\\\\" \\\\\"\\)"},
    QuotedCase{"ShellCharacters", LR"("-x" 1 \"""\\"" 'single' %PATH% ^&|<>)"}),
    [](const testing::TestParamInfo<QuotedCase>& info) { return std::string(info.param.name); });

// ---- Paths ---------------------------------------------------------------------------------

struct PathCase {
  const char* name;
  const wchar_t* game_path;  // relative to the launcher's folder
  bool inside;               // the game lies in the launcher's folder: the run waits for it
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class GamePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(GamePathTest, DotDotInTheGamePathEndsInALauncherOutcome) {
  const PathCase& c = GetParam();
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.install_dir() + L"\\sub");
  std::filesystem::create_directories(sandbox.root() + L"\\outside");
  const systest::GameSetup game(sandbox);
  sandbox.Install(L"sample_game.exe", sandbox.root() + L"\\outside");
  const std::wstring report = sandbox.root() + L"\\report.txt";
  const CheckedRun run = RunLauncherChecked(
      sandbox.launcher(), sandbox.LauncherCommandLine(std::wstring(c.game_path) + L" --run-ms 2000"),
      sandbox.install_dir(), sandbox.tmp_dir(), report);
  const std::string log = sandbox.ReadLog();
  ExpectOwnOutcome(run, {0, 5, 6, 7, 9, kFailureGeneral - 1}, log);
  if (c.inside) {
    EXPECT_EQ(run.exit_code, 0u) << log;
    EXPECT_FALSE(systest::ReadReport(report).empty()) << "the run ended before its game";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GamePathTest, testing::Values(
    PathCase{"ThroughASubfolder", L"sub\\..\\sample_game.exe", true},
    PathCase{"OutAndBackIn", L"..\\install\\sample_game.exe", true},
    PathCase{"OutsideTheFolder", L"..\\outside\\sample_game.exe", false},
    PathCase{"MissingAboveTheRoot", L"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\missing.exe", false}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

struct FolderCase {
  const char* name;
  bool long_install;  // the launcher in a folder of more than 260 characters
  bool verbatim;      // started through its \\?\ path
  bool long_tmp;      // TMP of more than 260 characters
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class LongPathTest : public testing::TestWithParam<FolderCase> {};

TEST_P(LongPathTest, EndsInALauncherOutcome) {
  const FolderCase& c = GetParam();
  if (c.long_install && RunsUnderWine()) {
    // Wine 8's CreateProcessW, given an application path beyond 260 characters in either form,
    // refuses it with 123 but at times corrupts the caller's heap first (glibc aborts the test
    // program with "malloc(): invalid size").
    GTEST_SKIP() << "Wine cannot be asked to start a program from a path beyond 260 characters";
  }
  Sandbox sandbox;
  const std::wstring folder = c.long_install ? DeepFolder(sandbox.install_dir(), 300) : sandbox.install_dir();
  const std::wstring tmp = c.long_tmp ? DeepFolder(sandbox.tmp_dir(), 300) : sandbox.tmp_dir();
  if (c.long_install) {
    ASSERT_TRUE(sandbox.Install(L"bootstrapper.exe", folder));
    ASSERT_TRUE(sandbox.Install(L"bootstrappercrashhandler.exe", folder));
  }
  const systest::GameSetup game(sandbox, folder);
  sandbox.WriteConfig(game.record(), folder);
  const std::wstring launcher = (c.verbatim ? L"\\\\?\\" : L"") + folder + L"\\bootstrapper.exe";
  const std::wstring report = sandbox.root() + L"\\report.txt";
  const CheckedRun run = RunLauncherChecked(launcher,
                                            systest::QuoteArgument(launcher) + L" sample_game.exe", folder, tmp, report);
  const std::string log = sandbox.ReadLog(folder);
  if (c.long_install && !run.started) {
    // Wine 8 starts no program from a path beyond 260 characters, in either form (error 123);
    // Windows without long-path support refuses it too.
    EXPECT_TRUE(run.start_error == ERROR_INVALID_NAME || run.start_error == ERROR_FILENAME_EXCED_RANGE ||
                run.start_error == ERROR_PATH_NOT_FOUND)
        << run.start_error;
    return;
  }
  // Started from a long folder, the reporter's 260-character path may be cut: then the library
  // does not start (0xFFFFFFFD).
  ExpectOwnOutcome(run, {0, kFailureGeneral - 2}, log);
}

INSTANTIATE_TEST_SUITE_P(Folders, LongPathTest, testing::Values(
    FolderCase{"LongInstallFolder", true, false, false},
    FolderCase{"LongInstallFolderVerbatim", true, true, false},
    FolderCase{"VerbatimLauncherPath", false, true, false},
    FolderCase{"LongTmp", false, false, true}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// The run temp folders under `tmp` and under "Temp" of the local application data.
std::set<std::wstring> TempFolders(const std::wstring& tmp) {
  wchar_t local[MAX_PATH] = {};
  GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
  std::set<std::wstring> folders;
  for (const std::wstring& base : {tmp, std::wstring(local) + L"\\Temp"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base + L"\\Korvalis\\bootstrapper", error)) {
      folders.insert(entry.path().wstring());
    }
  }
  return folders;
}

// A failing run with a TMP beyond 260 characters still leaves its summary in a temp folder of its
// own, in the short form of TMP or in "Temp" of the local application data; never at the root of
// the drive, where an empty base would put it.
TEST(LongTmpTest, AFailingRunKeepsItsSummary) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));  // no such service: code 1
  const std::wstring tmp = DeepFolder(sandbox.tmp_dir(), 300);
  const std::set<std::wstring> earlier = TempFolders(tmp);  // "Temp" of the local application data is shared
  const CheckedRun run = RunLauncherChecked(sandbox.launcher(), sandbox.LauncherCommandLine(L"game.exe"),
                                            sandbox.install_dir(), tmp);
  const std::string log = sandbox.ReadLog();
  ExpectOwnOutcome(run, {1}, log);

  int summaries = 0;
  for (const std::wstring& folder : TempFolders(tmp)) {
    if (earlier.count(folder) != 0) continue;
    const std::string text = testfiles::ReadAll(folder + L"\\info.json");
    if (text.find("\"service_name\": \"" + sandbox.service_name() + "\"") != std::string::npos) ++summaries;
  }
  EXPECT_EQ(summaries, 1) << log;
  EXPECT_FALSE(testfiles::Exists(L"\\Korvalis\\bootstrapper"));
}

}  // namespace
