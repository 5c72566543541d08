// Points the launcher log at "bootstrapper.log" in a folder of the test case's own for the holder's
// lifetime, opened as the launcher opens its log, and gives the sink it replaced back at the end.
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
  explicit LauncherLogCapture(const std::wstring& folder)
      : path_(folder + L"\\bootstrapper.log"),
        file_(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)),
        saved_(SetLogSink(file_)) {
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
  }
  ~LauncherLogCapture() {
    SetLogSink(saved_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  LauncherLogCapture(const LauncherLogCapture&) = delete;
  LauncherLogCapture& operator=(const LauncherLogCapture&) = delete;

  bool open() const { return file_ != INVALID_HANDLE_VALUE; }
  // Everything written so far, and the message part of every line.
  std::string Text() const { return testfiles::ReadAll(path_); }
  std::vector<std::string> Messages() const { return systest::LogMessages(Text()); }

 private:
  std::wstring path_;
  HANDLE file_;
  HANDLE saved_;
};
