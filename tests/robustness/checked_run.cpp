#include "checked_run.h"

#include "harness.h"
#include "process_start.h"
#include "test_files.h"

namespace robustness {

CheckedRun RunChecked(const std::wstring& program, const std::wstring& command_line, const std::wstring& working_dir,
                      const std::wstring& tmp, const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                      DWORD timeout_ms) {
  CheckedRun run;
  std::vector<std::pair<std::wstring, std::wstring>> variables = {
      {L"TMP", tmp}, {L"TEMP", tmp}, {L"WINEDEBUG", L"fixme-all,warn+heap"}};
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::wstring block = systest::EnvironmentBlock(variables);

  // Wine hands a child's standard handles to its Unix side, where its debug channels write.
  const std::wstring errors_path = testfiles::FreshFolder(L"-stderr") + L"\\stderr.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE errors = CreateFileW(errors_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = errors;
  startup.hStdError = errors;
  PROCESS_INFORMATION info = {};
  std::wstring line = command_line;  // CreateProcessW may write into it
  run.started = testfiles::StartProcess(program.c_str(), line, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &info) != 0;
  run.start_error = run.started ? 0 : GetLastError();
  if (errors != INVALID_HANDLE_VALUE) CloseHandle(errors);
  if (!run.started) return run;
  CloseHandle(info.hThread);
  if (WaitForSingleObject(info.hProcess, timeout_ms) != WAIT_OBJECT_0) {
    run.timed_out = true;
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  GetExitCodeProcess(info.hProcess, &run.exit_code);
  CloseHandle(info.hProcess);
  run.errors = testfiles::ReadAll(errors_path);
  return run;
}

bool HasHeapComplaint(const std::string& errors) {
  return errors.find("err:heap") != std::string::npos || errors.find("warn:heap") != std::string::npos;
}

bool IsCrashCode(DWORD exit_code) {
  switch (exit_code) {
    case 0xC0000005:  // access violation
    case 0xC0000374:  // heap corruption
    case 0xC0000409:  // stack buffer overrun
    case 0xC00000FD:  // stack overflow
    case 0xC0000017:  // no memory
    case 0x80000003:  // breakpoint
      return true;
    default:
      return false;
  }
}

}  // namespace robustness
