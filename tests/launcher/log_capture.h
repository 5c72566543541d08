// Points the launcher log at a file of the test case's own for the holder's lifetime.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"
#include "harness.h"
#include "test_files.h"

class LauncherLogCapture {
 public:
  explicit LauncherLogCapture(const std::wstring& folder) : path_(folder + L"\\bootstrapper.log"), saved_(log_file) {
    log_file = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(log_file, INVALID_HANDLE_VALUE);
  }
  ~LauncherLogCapture() {
    if (log_file != INVALID_HANDLE_VALUE) CloseHandle(log_file);
    log_file = saved_;
  }
  LauncherLogCapture(const LauncherLogCapture&) = delete;
  LauncherLogCapture& operator=(const LauncherLogCapture&) = delete;

  // The message part of every line written so far.
  std::vector<std::string> Messages() const { return systest::LogMessages(testfiles::ReadAll(path_)); }

 private:
  std::wstring path_;
  HANDLE saved_;
};
