/*
 * Starts bootstrapdata.exe with its stdout and stderr on two pipes, reads both to their end, then
 * takes the exit code; a second function lists a folder's entries in a fixed order. The pipes'
 * write ends must be closed here before reading starts, and both readers must finish before the
 * result is returned. Failures are reported through gtest, and the caller still gets a result.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "process_start.h"
#include "quote_argument.h"
#include "test_files.h"

namespace tooltest {

namespace {

// Far beyond any run of the tool; reached only when it hangs.
constexpr DWORD kRunLimitMs = 120000;

// Reads a pipe to its end: the writer's handles are all closed once the child ends.
void Drain(HANDLE pipe, std::string& text) {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read != 0) text.append(buffer, read);
}

}  // namespace

ToolResult RunTool(const std::vector<std::wstring>& arguments, const std::wstring& working_dir) {
  ToolResult result;
  // Stays in place when no pipe or process could be made, so such a run can't pass for exit code
  // 0.
  result.exit_code = ~0u;
  const std::wstring program = testfiles::ProgramFolder() + L"\\bootstrapdata.exe";
  std::wstring line = QuoteArgument(program);
  for (const std::wstring& argument : arguments) line += L" " + QuoteArgument(argument);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ADD_FAILURE() << "no pipes (" << GetLastError() << ")";
    return result;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info = {};
  const BOOL started = testfiles::StartProcess(program.c_str(), line, TRUE, CREATE_NO_WINDOW, nullptr,
                                               working_dir.c_str(), &startup, &info);
  // Read before the CloseHandle calls, which may overwrite the thread's last error.
  const DWORD start_error = GetLastError();
  // While this process holds a write end, ReadFile never reports the pipe's end and Drain would
  // not return.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (started) {
    // Both pipes are read at once: a child blocked on a full stderr pipe would never close stdout.
    std::thread err_reader([&] { Drain(err_read, result.err); });
    Drain(out_read, result.out);
    err_reader.join();
    if (WaitForSingleObject(info.hProcess, kRunLimitMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "bootstrapdata.exe did not end";
      TerminateProcess(info.hProcess, 1);
      // TerminateProcess returns before the process has ended; without this wait the exit code
      // could still read as STILL_ACTIVE.
      WaitForSingleObject(info.hProcess, INFINITE);
    }
    GetExitCodeProcess(info.hProcess, &result.exit_code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  } else {
    ADD_FAILURE() << "could not start " << testfiles::Narrow(program) << " (" << start_error << ")";
  }
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

std::vector<std::string> FolderNames(const std::wstring& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  // A folder that can't be opened gives an empty list, just like an empty one.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(testfiles::Narrow(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  // The file system sets the search order; this sort is by byte value, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tooltest
