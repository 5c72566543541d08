#include "failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_files.h"

namespace {

// LogMessage into a file of the test's own, opened as the launcher opens its log.
class LogMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LauncherLogCapture>(testfiles::FreshFolder());
    ASSERT_TRUE(log_->open());
  }
  void TearDown() override { log_.reset(); }
  std::string Text() { return log_->Text(); }

  std::unique_ptr<LauncherLogCapture> log_;
};

// The message part of each line.
std::vector<std::string> LineMessages(const std::string& text) {
  std::vector<std::string> messages;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    const std::string line = text.substr(start, end + 1 - start);
    const size_t colon = line.find(": ");
    messages.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    start = end + 1;
  }
  return messages;
}

TEST_F(LogMessageTest, PrefixHoldsProcessIdDateAndTime) {
  const int written = LogMessage("Failed to open config file (%u).\n", 2u);
  const std::string text = Text();
  EXPECT_EQ(written, static_cast<int>(text.size()));
  const std::regex line(R"(\[(\d+)\] \d\d/\d\d/\d\d \d\d:\d\d:\d\d: Failed to open config file \(2\)\.\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, line)) << text;
  EXPECT_EQ(std::stoul(match[1]), GetCurrentProcessId());
}

// A failure site logs, then records the thread's last error: the line must leave that error alone,
// whether the line is written, cut by a failed write or dropped with the log disabled.
TEST_F(LogMessageTest, LeavesTheThreadsLastErrorAsItWas) {
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_GT(LogMessage("Bootstrapper process already exists.\n"), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  const HANDLE open_log = SetLogSink(GetCurrentProcess());  // a handle that no write accepts
  SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(LogMessage("Failed to open config file (%u).\n", 32u), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  SetLogSink(open_log);
}

TEST_F(LogMessageTest, LinesAreAppendedWithNothingAdded) {
  LogMessage("first\n");
  LogMessage("%hs and %ls and %u\n", "narrow", L"wide", 7u);
  const std::string text = Text();
  EXPECT_NE(text.find(": first\n["), std::string::npos) << text;
  EXPECT_NE(text.find(": narrow and wide and 7\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(LogMessageTest, LongLinesAreWrittenWholeAcrossBufferGrowth) {
  // Messages around the 4,096-byte steps of the line buffer, beyond one and two steps.
  for (size_t length : {4000u, 4096u, 4097u, 9000u, 70000u}) {
    const std::string body(length, 'p');
    const std::string before = Text();
    const int written = LogMessage("Failed to open %hs (%u).\n", body.c_str(), 5u);
    const std::string line = Text().substr(before.size());
    EXPECT_EQ(written, static_cast<int>(line.size()));
    EXPECT_NE(line.find(": Failed to open " + body + " (5).\n"), std::string::npos) << length;
    EXPECT_EQ(line.back(), '\n');
  }
}

// The message part of the log's only line.
std::string OnlyMessage(const std::string& text) {
  const size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

struct WideTextCase {
  const char* name;
  const wchar_t* path;
  std::string expected;  // the message, byte for byte
};

void PrintTo(const WideTextCase& c, std::ostream* out) { *out << c.name; }

class WideTextLineTest : public LogMessageTest, public testing::WithParamInterface<WideTextCase> {};

// No locale is set, so a character beyond U+00FF has no 8-bit form: it is written "<U+XXXX>" and
// the rest of the line, the path's end and the error number, is kept. Up to U+00FF a character is
// its one byte, as before.
TEST_P(WideTextLineTest, KeepsTheWholeLineWhateverThePathHolds) {
  const WideTextCase& c = GetParam();
  const int written = LogMessage("Failed to open %ls (%u).\n", c.path, 3u);
  const std::string text = Text();
  EXPECT_EQ(written, static_cast<int>(text.size()));
  EXPECT_EQ(OnlyMessage(text), c.expected);
  EXPECT_EQ(text[0], '[');
}

INSTANTIATE_TEST_SUITE_P(Paths, WideTextLineTest, testing::Values(
    WideTextCase{"Ascii", L"C:\\Games\\My Game\\game.exe", "Failed to open C:\\Games\\My Game\\game.exe (3).\n"},
    WideTextCase{"Latin1", L"C:\\Jeux\\\u00c9t\u00e9\\game.exe", "Failed to open C:\\Jeux\\\xc9t\xe9\\game.exe (3).\n"},
    WideTextCase{"Cjk", L"C:\\\u6e38\u620f\\game.exe", "Failed to open C:\\<U+6E38><U+620F>\\game.exe (3).\n"},
    WideTextCase{"Cyrillic", L"D:\\\u0418\u0433\u0440\u044b\\g.exe",
                 "Failed to open D:\\<U+0418><U+0433><U+0440><U+044B>\\g.exe (3).\n"},
    WideTextCase{"SurrogatePair", L"C:\\\U0001F3AE\\game.exe", "Failed to open C:\\<U+1F3AE>\\game.exe (3).\n"},
    WideTextCase{"LoneSurrogate", L"C:\\\xd800x\\game.exe", "Failed to open C:\\<U+D800>x\\game.exe (3).\n"}),
    [](const testing::TestParamInfo<WideTextCase>& info) { return std::string(info.param.name); });

// The launcher's other line forms come out as the C library formats them.
TEST_F(LogMessageTest, OrdinaryLinesAreWrittenAsFormatted) {
  LogMessage("Service did not stop within %u ms (state %u, %hs).\n", 30000u, 3u, "SERVICE_STOP_PENDING");
  LogMessage("Failed to start game process (%u): \"%ls\" \"%ls\".\n", 740u, L"C:\\g\\game.exe", L"game.exe a b");
  LogMessage("AppCompatFlags [%ls] (%ls) - (%ls)\n", L"HKCU", L"C:\\g\\game.exe", L"~ RUNASADMIN");
  LogMessage("%5u|%-4u|%04x|%c|%%|%.3hs|%6ls|%-6ls|%.2ls|\n", 7u, 8u, 255u, 'q', "abcdef", L"ab", L"cd", L"efg");
  EXPECT_EQ(LineMessages(Text()),
            (std::vector<std::string>{"Service did not stop within 30000 ms (state 3, SERVICE_STOP_PENDING).\n",
                                      "Failed to start game process (740): \"C:\\g\\game.exe\" \"game.exe a b\".\n",
                                      "AppCompatFlags [HKCU] (C:\\g\\game.exe) - (~ RUNASADMIN)\n",
                                      "    7|8   |00ff|q|%|abc|    ab|cd    |ef|\n"}));
}

TEST(LogDisabledTest, WritesNothingWithoutALogFile) {
  const HANDLE saved = SetLogSink(INVALID_HANDLE_VALUE);
  EXPECT_EQ(LogMessage("nothing %u\n", 1u), 0);
  SetLogSink(saved);
}

}  // namespace
