// Runs a program, waits for it and prints its full 32-bit exit code: the Unix exit status of a
// Wine process keeps only 8 bits, so the demo reads the code Windows-side. With --watch-service it
// also prints each change of that service's state while the program runs, with the time since start,
// and a few seconds past its end, until the service has stopped.
//
//   run_program.exe [--watch-service NAME] <working folder> <program> [arguments...]
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "quote_argument.h"
#include "service_state_name.h"

namespace {

constexpr DWORD kServicePollMs = 100;  // fine enough to see a stop and a start apart

// The launcher's last stop request is not waited for: the watch goes on this long after the program
// ended, or until the service reports stopped, so that the stop it asked for shows too.
constexpr ULONGLONG kAfterEndMs = 3000;

// Prints the service's state each time it changes until `process` ends, and the end itself.
void WatchService(const wchar_t* name, HANDLE process) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
  SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, name, SERVICE_QUERY_STATUS) : nullptr;
  if (service == nullptr) {
    printf("  (service %ls cannot be watched: %lu)\n", name, GetLastError());
    WaitForSingleObject(process, INFINITE);
  } else {
    const ULONGLONG start = GetTickCount64();
    ULONGLONG ended = 0;
    DWORD last = 0;
    for (;;) {
      SERVICE_STATUS status = {};
      if (QueryServiceStatus(service, &status) && status.dwCurrentState != last) {
        last = status.dwCurrentState;
        printf("  %6.2f s  service %ls: %s\n", (GetTickCount64() - start) / 1000.0, name, ServiceStateName(last));
        fflush(stdout);
      }
      if (ended == 0) {
        if (WaitForSingleObject(process, kServicePollMs) == WAIT_TIMEOUT) continue;
        ended = GetTickCount64();
        printf("  %6.2f s  the program ended\n", (ended - start) / 1000.0);
        fflush(stdout);
      } else if (last == SERVICE_STOPPED || GetTickCount64() - ended >= kAfterEndMs) {
        break;
      } else {
        Sleep(kServicePollMs);
      }
    }
    CloseServiceHandle(service);
  }
  if (manager != nullptr) CloseServiceHandle(manager);
}

}  // namespace

int wmain() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  int first = 1;
  const wchar_t* watched_service = nullptr;
  if (arguments != nullptr && count > 2 && wcscmp(arguments[1], L"--watch-service") == 0) {
    watched_service = arguments[2];
    first = 3;
  }
  if (arguments == nullptr || count < first + 2) {
    fprintf(stderr, "usage: run_program.exe [--watch-service NAME] <working folder> <program> [arguments...]\n");
    return 2;
  }
  const wchar_t* folder = arguments[first];
  const wchar_t* program = arguments[first + 1];
  std::wstring line = QuoteArgument(program);
  for (int i = first + 2; i < count; ++i) line += L" " + QuoteArgument(arguments[i]);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &startup, &process)) {
    fprintf(stderr, "could not start %ls (%lu)\n", program, GetLastError());
    return 2;
  }
  if (watched_service != nullptr) WatchService(watched_service, process.hProcess);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  printf("exit code %lu (0x%08lX)\n", exit_code, exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  LocalFree(arguments);
  return 0;
}
