// The system-test harness: a sandbox install folder per test case, a "bootstrap.data.bin" in it,
// and the real bootstrapper.exe run there under a chosen command line, working folder and TMP.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "bootstrap_data.h"
#include "quote_argument.h"

namespace systest {

// A valid configuration record for `service_name`, with no accepted digests.
BootstrapData MakeBootstrapData(const std::string& service_name);

// Quotes one argument by the rules CommandLineToArgvW reverses; plain words stay unquoted.
using ::QuoteArgument;

struct RunOptions {
  std::wstring working_dir;  // empty: the sandbox's install folder
  std::wstring tmp;          // TMP and TEMP of the run; empty: the sandbox's tmp folder
  std::vector<std::pair<std::wstring, std::wstring>> environment;  // further variables, set or replaced
  bool capture_debug_output = false;  // collect the program's OutputDebugString text
  std::wstring desktop;               // "WinSta0\<name>": the desktop it runs on; empty: this one
  // The program is ended (and the case fails) after this: beyond the launcher's own longest wait,
  // the crash hand-over's 3 s pause and 300 s for the reporter, which a loaded machine can approach.
  DWORD timeout_ms = 330000;
};

struct RunResult {
  DWORD exit_code = 0;  // the full 32-bit code, from GetExitCodeProcess
  bool timed_out = false;
  DWORD process_id = 0;
  std::string debug_output;  // the program's own debug output, in order
};

// This test's own environment with `variables` set or replaced, later ones winning, as the sorted
// block that CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& variables);

// Starts `program` with the command line `command_line` (program name included) and waits for it.
RunResult RunProgram(const std::wstring& program, const std::wstring& command_line, const RunOptions& options);

// The running program of one case, for tests that act while it runs.
class RunningProgram {
 public:
  RunningProgram(const std::wstring& program, const std::wstring& command_line, const RunOptions& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD process_id() const { return process_id_; }
  HANDLE process() const { return process_; }
  // Waits for the end; ends the program when `timeout_ms` passes first.
  RunResult Wait(DWORD timeout_ms);
  // The debug output the program has sent so far (capture_debug_output runs only).
  std::string DebugOutputSoFar() const;

 private:
  class DebugCapture;
  HANDLE process_ = nullptr;
  DWORD process_id_ = 0;
  DebugCapture* capture_ = nullptr;
};

// One test case's folders: build/testdata/<suite>.<case>/ with install/ and tmp/ (the TMP of every
// run). The launcher and its companions from build/bin are copied into install/. The crash report
// folder under the user's local application data is the prefix's own and shared by all cases: a
// case finds its report there by the time code of its temp folder.
class Sandbox {
 public:
  Sandbox();

  const std::wstring& root() const { return root_; }
  const std::wstring& install_dir() const { return install_dir_; }
  const std::wstring& tmp_dir() const { return tmp_dir_; }
  std::wstring launcher() const { return install_dir_ + L"\\bootstrapper.exe"; }
  // A service and mutex name of this case alone, at most 30 characters.
  const std::string& service_name() const { return service_name_; }

  // Copies a program from build/bin into `folder` (default: install/), keeping its name.
  bool Install(const std::wstring& file_name, const std::wstring& folder = L"") const;
  void WriteConfig(const BootstrapData& record, const std::wstring& folder = L"") const;
  void WriteConfigBytes(const std::string& bytes, const std::wstring& folder = L"") const;
  // "bootstrapper.log" of `folder` (default: install/).
  std::string ReadLog(const std::wstring& folder = L"") const;

  // The options every run of this case starts from.
  RunOptions Options() const;
  // Runs install/bootstrapper.exe with `arguments` (already quoted) after its own name.
  RunResult RunLauncher(const std::wstring& arguments, RunOptions options) const;
  RunResult RunLauncher(const std::wstring& arguments = L"") const { return RunLauncher(arguments, Options()); }
  std::wstring LauncherCommandLine(const std::wstring& arguments) const;

 private:
  std::wstring root_;
  std::wstring install_dir_;
  std::wstring tmp_dir_;
  std::string service_name_;
};

// The message part of each "bootstrapper.log" line ("[pid] date time: message\n" -> "message\n").
std::vector<std::string> LogMessages(const std::string& log);

// The user's crash report folder, as the launcher tells its reporter. Wine takes it from the
// prefix, not from USERPROFILE, so every case shares it: a case finds its report there by its
// run's time code.
std::wstring CrashReportsFolder();

// The run folders under <tmp>\Korvalis\bootstrapper, each named by its run's time code.
std::vector<std::wstring> RunTempFolders(const std::wstring& tmp);

// The process id of a bootstrappercrashhandler.exe whose image lies in `folder`, or 0.
DWORD FindReporterIn(const std::wstring& folder);

}  // namespace systest
