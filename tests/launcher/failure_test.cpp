#include "failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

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

TEST_F(LogMessageTest, UnformattableMessageStillEndsItsLine) {
  // Without a locale, narrow formatting cannot convert this wide character.
  LogMessage("Failed to open %ls (%u).\n", L"C:\\\u4e00\u4e01\\game.exe", 3u);
  const std::string text = Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text[0], '[');
}

TEST(LogDisabledTest, WritesNothingWithoutALogFile) {
  const HANDLE saved = SetLogSink(INVALID_HANDLE_VALUE);
  EXPECT_EQ(LogMessage("nothing %u\n", 1u), 0);
  SetLogSink(saved);
}

}  // namespace
