#include "game_launch.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "failure.h"
#include "launch_token.h"
#include "log_capture.h"
#include "test_files.h"

namespace {

std::wstring Build(const std::wstring& game_path, const std::vector<std::wstring>& arguments,
                   size_t capacity = kLaunchBufferChars) {
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
  std::vector<wchar_t> buffer(capacity, L'#');
  BuildGameCommandLine(game_path.c_str(), pointers.data(), static_cast<int>(pointers.size()), buffer.data(),
                       buffer.size());
  return buffer.data();
}

std::vector<std::wstring> Split(const std::wstring& command_line) {
  int count = 0;
  LPWSTR* vector = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> result(vector, vector + (vector != nullptr ? count : 0));
  LocalFree(vector);
  return result;
}

struct QuotingCase {
  const char* name;
  std::wstring argument;
  std::wstring written;  // how it stands in the command line
};

void PrintTo(const QuotingCase& c, std::ostream* out) { *out << c.name; }

class ForwardedArgumentTest : public testing::TestWithParam<QuotingCase> {};

// Each argument is written so that the game's CommandLineToArgvW gives it back unchanged.
TEST_P(ForwardedArgumentTest, IsWrittenSoThatTheGameSplitsItBack) {
  const QuotingCase& c = GetParam();
  const std::wstring line = Build(L"game.exe", {L"first", c.argument, L"last"});
  EXPECT_EQ(line, L"game.exe first " + c.written + L" last " + kLaunchToken);
  const std::vector<std::wstring> expected = {L"game.exe", L"first", c.argument, L"last", kLaunchToken};
  EXPECT_EQ(Split(line), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardedArgumentTest, testing::Values(
    QuotingCase{"Plain", L"-windowed", L"-windowed"},
    QuotingCase{"Empty", L"", L"\"\""},
    QuotingCase{"Space", L"a b", L"\"a b\""},
    QuotingCase{"Tab", L"a\tb", L"\"a\tb\""},
    QuotingCase{"Quote", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
    QuotingCase{"LoneQuote", L"\"", L"\"\\\"\""},
    QuotingCase{"BackslashBeforeQuote", L"a\\\"b", L"\"a\\\\\\\"b\""},
    QuotingCase{"TrailingBackslashWithSpace", L"C:\\My Games\\", L"\"C:\\My Games\\\\\""},
    QuotingCase{"TrailingBackslashesWithSpace", L"x y\\\\", L"\"x y\\\\\\\\\""},
    // Without a reason to quote, backslashes and other characters are written byte for byte.
    QuotingCase{"TrailingBackslashPlain", L"C:\\Saves\\", L"C:\\Saves\\"},
    QuotingCase{"InnerBackslashesPlain", L"a\\\\b", L"a\\\\b"},
    QuotingCase{"Unicode", L"\u00e9t\u00e9", L"\u00e9t\u00e9"},
    QuotingCase{"LooksLikeTheToken", L"--token=x", L"--token=x"}),
    [](const testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.name); });

TEST(GameCommandLineTest, WithoutArgumentsIsTheGamePathAndTheToken) {
  EXPECT_EQ(Build(L"bin\\game.exe", {}), std::wstring(L"bin\\game.exe ") + kLaunchToken);
}

TEST(GameCommandLineTest, GamePathWithSpacesIsQuotedWithItsBackslashesAsTheyAre) {
  const std::wstring line = Build(L"My Game\\bin\\game.exe", {L"-x"});
  EXPECT_EQ(line, std::wstring(L"\"My Game\\bin\\game.exe\" -x ") + kLaunchToken);
  const std::vector<std::wstring> expected = {L"My Game\\bin\\game.exe", L"-x", kLaunchToken};
  EXPECT_EQ(Split(line), expected);
}

TEST(GameCommandLineTest, EmptyGamePathStaysAWordOfItsOwn) {
  const std::wstring line = Build(L"", {L"a"});
  EXPECT_EQ(line, std::wstring(L"\"\" a ") + kLaunchToken);
}

// 32,767 characters with the terminator: a full buffer keeps 32,766 and the token is lost.
TEST(GameCommandLineTest, IsCutAt32766CharactersAndTheTokenWithIt) {
  const std::wstring game = L"game.exe";
  for (size_t cut : {size_t{0}, size_t{1}, size_t{12}, kLaunchTokenLength, kLaunchTokenLength + 1, size_t{500}}) {
    // The argument is sized to leave `cut` of the token's 25 characters (space and token) out.
    const size_t full = game.size() + 1 + 1 + kLaunchTokenLength;  // game, space, argument, space, token
    const size_t argument_length = 32766 + cut - full;
    const std::wstring line = Build(game, {std::wstring(argument_length, L'a')});
    const std::wstring whole = game + L" " + std::wstring(argument_length, L'a') + L" " + kLaunchToken;
    ASSERT_EQ(whole.size(), 32766 + cut);
    EXPECT_EQ(line, whole.substr(0, 32766)) << cut;
    EXPECT_EQ(line.size() == whole.size(), cut == 0);
  }
}

TEST(GameCommandLineTest, AQuotedArgumentIsCutLikeAnyOther) {
  const std::wstring line = Build(L"g.exe", {std::wstring(40000, L' ')});
  EXPECT_EQ(line.size(), 32766u);
  EXPECT_EQ(line.substr(0, 7), L"g.exe \"");
  EXPECT_EQ(line.find(kLaunchToken), std::wstring::npos);
}

TEST(GameCommandLineTest, SmallBufferIsCutAndTerminated) {
  EXPECT_EQ(Build(L"game.exe", {L"abc"}, 6), L"game.");
  EXPECT_EQ(Build(L"game.exe", {L"abc"}, 1), L"");
}

// ---- 12 or 7 ------------------------------------------------------------------------------

int layer_queries = 0;
bool layer_answer = false;
bool CountingLayer(const wchar_t* application_path) {
  ++layer_queries;
  EXPECT_STREQ(application_path, L"C:\\Games\\game.exe");
  return layer_answer;
}

struct FailureCase {
  DWORD error;
  bool layer;
  uint32_t code;
  int queries;  // the registry is consulted only for the elevation refusal
};

class LaunchFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(LaunchFailureTest, ElevationRefusalWithARunAsAdminLayerIs12AndEverythingElse7) {
  const FailureCase& c = GetParam();
  layer_queries = 0;
  layer_answer = c.layer;
  EXPECT_EQ(ChooseLaunchFailure(c.error, L"C:\\Games\\game.exe", CountingLayer), c.code);
  EXPECT_EQ(layer_queries, c.queries);
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchFailureTest, testing::Values(
    FailureCase{740, true, kFailureNeedsElevation, 1},
    FailureCase{740, false, kFailureGameNotCreated, 1},
    FailureCase{2, true, kFailureGameNotCreated, 0},
    FailureCase{5, true, kFailureGameNotCreated, 0},
    FailureCase{193, false, kFailureGameNotCreated, 0},
    FailureCase{0, true, kFailureGameNotCreated, 0}));

// ---- LaunchGame in this process's folder ---------------------------------------------------

// Runs LaunchGame with the launcher log in `folder`; returns the log, the code and the last error.
std::string ReadLogDuring(const std::wstring& folder, uint32_t& code, DWORD& error, const wchar_t* game_path) {
  const LauncherLogCapture log(folder);
  code = LaunchGame(game_path, nullptr, 0);
  error = GetLastError();
  return log.Text();
}

TEST(LaunchGameTest, AMissingGameIs7WithTheStartsErrorLoggedAndLeftAsLastError) {
  const std::wstring folder = testfiles::FreshFolder();
  uint32_t code = 0;
  DWORD error = 0;
  const std::string log = ReadLogDuring(folder, code, error, L"no_such_game.exe");
  EXPECT_EQ(code, kFailureGameNotCreated);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  const std::string application = testfiles::Narrow(testfiles::ProgramFolder()) + "\\no_such_game.exe";
  EXPECT_NE(log.find("Failed to start game process (2): \"" + application + "\" \"no_such_game.exe " +
                     testfiles::Narrow(kLaunchToken) + "\".\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("AppCompatFlags"), std::string::npos) << log;  // not the elevation refusal
}

TEST(LaunchGameTest, AnAbsoluteGamePathIsStillJoinedToTheLaunchersFolder) {
  const std::wstring folder = testfiles::FreshFolder();
  const std::wstring self = testfiles::ProgramFolder() + L"\\launcher_unit_tests.exe";
  uint32_t code = 0;
  DWORD error = 0;
  const std::string log = ReadLogDuring(folder, code, error, self.c_str());
  EXPECT_EQ(code, kFailureGameNotCreated) << log;
  EXPECT_NE(log.find("\"" + testfiles::Narrow(testfiles::ProgramFolder() + L"\\" + self) + "\""), std::string::npos)
      << log;
}

}  // namespace
