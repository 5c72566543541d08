#include "log/reporter_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_files.h"

namespace {

TEST(ReporterLogTest, OneLinePerEventWithTimeAndPid) {
  const std::wstring folder = testfiles::FreshFolder();
  const std::wstring path = OpenReporterLog(folder);
  ASSERT_EQ(path, folder + L"\\bootstrappercrashhandler.log");
  ReporterLog(L"first %ls and %hs (%lu).\n", L"C:\\Zo\u00eb\\\u65e5\u672c", "narrow", 5ul);
  ReporterLog(L"second\nwith\r\na break\n");
  CloseReporterLog();
  ReporterLog(L"dropped after closing\n");

  const std::string text = testfiles::ReadAll(path);
  const std::regex lines(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[pid (\\d+)\\] first C:\\\\Zo\xC3\xAB\\\\\xE6\x97\xA5\xE6\x9C\xAC and "
      "narrow \\(5\\)\\.\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[pid \\d+\\] second with  a break\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, lines)) << text;
  EXPECT_EQ(std::stoul(match[1]), GetCurrentProcessId());
}

TEST(ReporterLogTest, AFolderThatCannotTakeTheLogFallsBackToTheUsersTemp) {
  const std::wstring path = OpenReporterLog(L"C:\\no\\such\\folder");
  CloseReporterLog();
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(path, std::wstring(temp) + L"bootstrappercrashhandler.log");
}

}  // namespace
