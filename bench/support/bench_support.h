// What several benchmarks need alike: their processes in one job, a process's children by image
// name, a file read whole, a log line's time, and a run of the tests' crash host with the real
// reporter. Header-only; the benches are programs of their own.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "quote_argument.h"
#include "unique_handle.h"

namespace bench {

// Every process the bench starts is in one job that ends them all when the bench ends.
class Processes {
 public:
  Processes() : job_(CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  // Starts `program` with its arguments in `folder`; its process handle, owned by this record.
  HANDLE Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder, DWORD* id) {
    std::wstring line = QuoteArgument(program) + L" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, folder.c_str(),
                        &startup, &info)) {
      fprintf(stderr, "could not start %ls (%lu)\n", program.c_str(), GetLastError());
      return nullptr;
    }
    AssignProcessToJobObject(job_.get(), info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    processes_.emplace_back(info.hProcess);
    *id = info.dwProcessId;
    return info.hProcess;
  }

 private:
  UniqueHandle job_;
  std::vector<UniqueHandle> processes_;
};

// The processes started by `parent` under the image name `image`, by toolhelp.
inline std::set<DWORD> ChildrenNamed(DWORD parent, const wchar_t* image) {
  std::set<DWORD> children;
  UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, image) == 0) children.insert(entry.th32ProcessID);
  }
  return children;
}

// The file at `path` whole, shared with its writer; empty when it cannot be opened.
inline std::string ReadAll(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// Milliseconds since midnight of the first line of the reporter's log `log` that holds `marker`
// (lines begin "YYYY-MM-DD HH:MM:SS.mmm"), or -1.
inline double LogLineTime(const std::string& log, const std::string& marker) {
  const size_t at = log.find(marker);
  if (at == std::string::npos) return -1;
  const size_t start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 23);
  unsigned year, month, day, hour, minute, second, milli;
  if (std::sscanf(line.c_str(), "%u-%u-%u %u:%u:%u.%u", &year, &month, &day, &hour, &minute, &second, &milli) != 7) {
    return -1;
  }
  return ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + milli;
}

// How long a run of the crash host may take before the bench gives up on it.
constexpr DWORD kCrashHostGuardMs = 300000;
constexpr DWORD kCrashHostPollMs = 20;

// One run of the tests' crash host (crash_test_host.exe in `bin`) with `reporter` beside it: the
// host in `case_folder` under `time_code`, its events named after `name`, `flags` added to its
// command line. The host is let go once its reporter watches it; `while_running` is then called
// with the reporter's process, opened with `reporter_access` (null when it could not be), and
// the run ends when the host and the reporter have. Returns the reporter's log, or an empty text
// when the host did not start (said on stderr).
template <typename WhileRunning>
std::string RunCrashHost(const std::wstring& bin, const std::wstring& reporter, const std::wstring& case_folder,
                         const std::wstring& time_code, const std::wstring& name, const std::wstring& flags,
                         DWORD reporter_access, WhileRunning while_running) {
  CreateDirectoryW(case_folder.c_str(), nullptr);
  const std::wstring go_name = name + L"-go-" + std::to_wstring(GetCurrentProcessId()) + L"-" + time_code;
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, go_name.c_str()));
  std::wstring line = QuoteArgument(bin + L"\\crash_test_host.exe") + L" --reporter " + QuoteArgument(reporter) +
                      L" --case " + QuoteArgument(case_folder) + L" --time-code " + time_code + L" --mutex " +
                      QuoteArgument(L"namedMutex-" + go_name) + L" --go " + QuoteArgument(go_name) +
                      L" --report-folder " + QuoteArgument(case_folder + L"\\crash_reports") + L" " + flags;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION host = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &host)) {
    std::fprintf(stderr, "the host did not start (%lu)\n", GetLastError());
    return {};
  }
  CloseHandle(host.hThread);
  const UniqueHandle host_process(host.hProcess);
  const std::wstring pid_path = case_folder + L"\\reporter.pid";
  const std::wstring log_path = case_folder + L"\\temp\\" + time_code + L"\\bootstrappercrashhandler.log";
  UniqueHandle reporter_process;
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kCrashHostGuardMs; Sleep(kCrashHostPollMs)) {
    if (!reporter_process && !ReadAll(pid_path).empty()) {
      reporter_process.reset(OpenProcess(reporter_access | SYNCHRONIZE, FALSE, std::stoul(ReadAll(pid_path))));
    }
    if (ReadAll(log_path).find("Watching the host") != std::string::npos) break;
    if (WaitForSingleObject(host_process.get(), 0) == WAIT_OBJECT_0) break;
  }
  SetEvent(go.get());
  while_running(reporter_process.get());
  WaitForSingleObject(host_process.get(), kCrashHostGuardMs);
  // The reporter ends once its work has, a second stage's included.
  if (reporter_process) WaitForSingleObject(reporter_process.get(), kCrashHostGuardMs);
  return ReadAll(log_path);
}

inline std::string RunCrashHost(const std::wstring& bin, const std::wstring& reporter, const std::wstring& case_folder,
                                const std::wstring& time_code, const std::wstring& name, const std::wstring& flags) {
  return RunCrashHost(bin, reporter, case_folder, time_code, name, flags, SYNCHRONIZE, [](HANDLE) {});
}

}  // namespace bench
