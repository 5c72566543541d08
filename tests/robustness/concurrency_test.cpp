// Eight launchers started together on one configuration: one runs the game, the others are
// turned away, each with its own whole log line and, past the configuration, its own report:
// its own summary in a temp folder of its own, and the reporter's report under the same time code.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "failure_codes.h"
#include "game_support.h"
#include "harness.h"
#include "json/json_reader.h"
#include "test_files.h"

namespace {

constexpr int kLaunchers = 8;
constexpr DWORD kRunLimitMs = 240000;  // far beyond a run; reached only by a hang

constexpr char kAlreadyExists[] = "Bootstrapper process already exists.\n";
constexpr char kConfigShared[] = "Failed to open config file (32).\n";

TEST(ConcurrentLaunchersTest, OneRunsTheGameAndEachOtherEndsWithItsOwnLineAndReport) {
  systest::Sandbox sandbox;
  const systest::GameSetup game(sandbox);
  systest::RunOptions options = sandbox.Options();
  options.environment.emplace_back(L"SAMPLE_GAME_REPORT", L"");

  std::vector<std::unique_ptr<systest::RunningProgram>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.push_back(std::make_unique<systest::RunningProgram>(
        sandbox.launcher(), sandbox.LauncherCommandLine(L"sample_game.exe --run-ms 3000"), options));
    ASSERT_TRUE(launchers.back()->started());
  }
  std::map<DWORD, DWORD> exit_codes;  // by process id
  for (auto& launcher : launchers) {
    const systest::RunResult result = launcher->Wait(kRunLimitMs);
    exit_codes[result.process_id] = result.exit_code;
  }

  // Every line whole: its own prefix, one message, one line feed, and no other process's text.
  const std::string log = sandbox.ReadLog();
  const std::regex line_form(R"(\[(\d+)\] \d\d/\d\d/\d\d \d\d:\d\d:\d\d: ([^\[\n]*\n))");
  std::map<DWORD, std::vector<std::string>> lines_of;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its end:\n" << log;
    const std::string line = log.substr(start, end + 1 - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << "a mixed line: " << line << "\n" << log;
    lines_of[std::stoul(match[1])].push_back(match[2]);
    start = end + 1;
  }

  int winners = 0, turned_away = 0, config_shared = 0;
  std::set<std::string> turned_away_ids;
  for (const auto& [pid, code] : exit_codes) {
    const std::vector<std::string>& lines = lines_of[pid];
    ASSERT_EQ(lines.size(), 1u) << "process " << pid << " wrote another number of lines:\n" << log;
    if (code == 0) {
      ++winners;
      EXPECT_EQ(lines[0].rfind("Success launching \"sample_game.exe --run-ms 3000 ", 0), 0u) << log;
    } else {
      EXPECT_EQ(code, kFailureGeneral) << pid << "\n" << log;
      if (lines[0] == kAlreadyExists) {
        ++turned_away;
        turned_away_ids.insert(std::to_string(pid));
      } else {
        EXPECT_EQ(lines[0], kConfigShared) << log;
        ++config_shared;
      }
    }
  }
  EXPECT_EQ(lines_of.size(), exit_codes.size()) << "lines of a process that is none of ours:\n" << log;
  EXPECT_EQ(winners, 1) << log;
  EXPECT_EQ(turned_away + config_shared, kLaunchers - 1) << log;
  // The report checks below compare the launchers turned away at the mutex with the reports: at
  // least one must have come that far, or they would compare two empty sets.
  ASSERT_GE(turned_away, 1) << "no launcher reached the single-instance mutex:\n" << log;

  // Each launcher past the configuration has its own temp folder; each one turned away at the
  // mutex left its summary there with the error 183, the running one none, and each summary's
  // time code names a report of the reporter's whose host is that launcher.
  const std::wstring temp_tree = sandbox.tmp_dir() + L"\\Korvalis\\bootstrapper";
  int folders = 0, summaries = 0;
  std::set<std::string> report_hosts;  // the launchers that the reporter's reports name
  for (const auto& entry : std::filesystem::directory_iterator(temp_tree)) {
    if (!entry.is_directory()) continue;
    ++folders;
    const std::wstring summary = entry.path().wstring() + L"\\info.json";
    if (!testfiles::Exists(summary)) continue;
    ++summaries;
    const std::string text = testfiles::ReadAll(summary);
    EXPECT_NE(text.find("\"win32_error\": 183"), std::string::npos) << text;
    // Each launcher waits for its reporter to finish, so the report is complete by now.
    const std::wstring manifest_path =
        systest::CrashReportsFolder() + L"\\" + entry.path().filename().wstring() + L"\\manifest.json";
    JsonValue manifest;
    ASSERT_TRUE(ReadJson(testfiles::ReadAll(manifest_path), &manifest).complete) << testfiles::Narrow(manifest_path);
    const JsonValue* host = manifest.Find("host");
    const JsonValue* host_id = host != nullptr ? host->Find("pid") : nullptr;
    ASSERT_NE(host_id, nullptr) << testfiles::Narrow(manifest_path);
    report_hosts.insert(host_id->text);
  }
  EXPECT_EQ(folders, winners + turned_away);
  EXPECT_EQ(summaries, turned_away);
  EXPECT_EQ(report_hosts, turned_away_ids) << "a report shared or lost";
}

}  // namespace
