// What several benchmarks need alike: their processes in one job, a process's children by image
// name, and a file read whole. Header-only; the benches are programs of their own.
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

}  // namespace bench
