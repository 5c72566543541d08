// Shared by the crash handler's tests: a capturing log callback and a fresh TMP per case.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "crash_handler.h"
#include "library_state.h"
#include "test_files.h"

namespace chtest {

struct LogLine {
  uint8_t level;
  std::string text;
};

inline std::mutex log_lock;
inline std::vector<LogLine> log_lines;

// The library may log from several threads at once.
inline void CaptureLog(uint8_t level, const char* text) {
  std::lock_guard<std::mutex> hold(log_lock);
  log_lines.push_back({level, text});
}

inline std::vector<LogLine> Lines() {
  std::lock_guard<std::mutex> hold(log_lock);
  return log_lines;
}

inline void ClearLog() {
  std::lock_guard<std::mutex> hold(log_lock);
  log_lines.clear();
}

inline size_t CountLines(uint8_t level, const std::string& text) {
  const auto lines = Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
    return line.level == level && line.text == text;
  }));
}

inline bool HasLine(uint8_t level, const std::string& text) { return CountLines(level, text) > 0; }

// Index of the first line equal to `text`, or -1.
inline int IndexOf(const std::string& text) {
  const auto lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == text) return static_cast<int>(i);
  }
  return -1;
}

inline std::string AllText() {
  std::string text;
  for (const LogLine& line : Lines()) text += line.text;
  return text;
}

// Points TMP and TEMP of this process at a fresh folder; returns it. Must come before the
// library's first path request, which fixes the temp folder for the process.
inline std::wstring UseFreshTemp() {
  const std::wstring folder = testfiles::FreshFolder(L"-tmp");
  SetEnvironmentVariableW(L"TMP", folder.c_str());
  SetEnvironmentVariableW(L"TEMP", folder.c_str());
  return folder;
}

// The user's temporary-files folder as the library sees it (ends in a backslash).
inline std::wstring TempPath() {
  wchar_t path[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, path);
  return path;
}

inline bool NoThread(CrashHandlerThreadProcedure) { return false; }
inline void NoExit() {}

inline CrashHandlerInitInfo GoodInitInfo() {
  CrashHandlerInitInfo info = {};
  info.log_callback = CaptureLog;
  info.thread_start_callback = NoThread;
  info.thread_exit_callback = NoExit;
  info.engine_build = CrashHandlerEngineBuild::Release;
  info.first_party = CrashHandlerEngineFirstParty::Steam;
  info.first_party_project = "korvalis_game";
  return info;
}

// Each case: its own TMP, an empty log, the capturing callback in place.
class CrashHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    temp_ = UseFreshTemp();
    ClearLog();
    library_state.log_sink = CaptureLog;
  }
  std::wstring temp_;
};

}  // namespace chtest
