// Runs a program the way the system tests do, with its standard error in a file, so that what
// Wine's heap checks write there (WINEDEBUG=warn+heap) can be read after the run.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace robustness {

struct CheckedRun {
  bool started = false;
  DWORD start_error = 0;  // CreateProcessW's error when it refused the start
  DWORD exit_code = 0;    // the full 32-bit code, from GetExitCodeProcess
  bool timed_out = false;
  std::string errors;     // the program's standard error
};

// Starts `program` with `command_line` in `working_dir`, with TMP and TEMP set to `tmp`, the
// `environment` variables set or replaced, and WINEDEBUG=fixme-all,warn+heap; ends it after `timeout_ms`.
CheckedRun RunChecked(const std::wstring& program, const std::wstring& command_line, const std::wstring& working_dir,
                      const std::wstring& tmp, const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                      DWORD timeout_ms = 120000);

// The lines Wine's heap checks write: "err:heap" or "warn:heap".
bool HasHeapComplaint(const std::string& errors);

// Exit codes that mean the program itself crashed rather than ended in one of its own outcomes.
bool IsCrashCode(DWORD exit_code);

}  // namespace robustness
