// Runs a program, waits for it and prints its full 32-bit exit code: the Unix exit status of a
// Wine process keeps only 8 bits, so the demo reads the code Windows-side.
//
//   run_program.exe <working folder> <program> [arguments...]
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L'"';
}

}  // namespace

int wmain() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 3) {
    fprintf(stderr, "usage: run_program.exe <working folder> <program> [arguments...]\n");
    return 2;
  }
  std::wstring line = Quote(arguments[2]);
  for (int i = 3; i < count; ++i) line += L" " + Quote(arguments[i]);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(arguments[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, arguments[1], &startup,
                      &process)) {
    fprintf(stderr, "could not start %ls (%lu)\n", arguments[2], GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  printf("exit code %lu (0x%08lX)\n", exit_code, exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  LocalFree(arguments);
  return 0;
}
