#include "winedbg.h"

#include <algorithm>
#include <cctype>

#include "process_start.h"
#include "test_files.h"

namespace testfiles {

std::wstring WinedbgPath() {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring winedbg = std::wstring(system) + L"\\winedbg.exe";
  return Exists(winedbg) ? winedbg : std::wstring();
}

std::string WinedbgBacktrace(const std::wstring& dump, DWORD timeout_ms) {
  const std::wstring winedbg = WinedbgPath();
  if (winedbg.empty()) return {};

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE input_read = nullptr, input_write = nullptr, output_read = nullptr, output_write = nullptr;
  constexpr DWORD kPipeBytes = 1 << 20;  // room for all it prints, so that it never waits on us
  if (!CreatePipe(&input_read, &input_write, &inherit, 0)) return {};
  if (!CreatePipe(&output_read, &output_write, &inherit, kPipeBytes)) {
    CloseHandle(input_read);
    CloseHandle(input_write);
    return {};
  }
  SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  // File paths hold no double quotes, so plain quoting is enough.
  std::wstring line = L"\"" + winedbg + L"\" \"" + dump + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  startup.hStdOutput = output_write;
  startup.hStdError = output_write;
  PROCESS_INFORMATION process = {};
  const BOOL started =
      testfiles::StartProcess(winedbg.c_str(), line, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(input_read);
  CloseHandle(output_write);
  std::string printed;
  if (started) {
    const char commands[] = "bt\nquit\n";
    DWORD written = 0;
    WriteFile(input_write, commands, sizeof commands - 1, &written, nullptr);
    if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output_read, buffer, sizeof buffer, &got, nullptr) && got > 0) printed.append(buffer, got);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  CloseHandle(input_write);
  CloseHandle(output_read);
  return printed;
}

std::string TopFrame(const std::string& backtrace) {
  const size_t top = backtrace.find("=>0 0x");
  if (top == std::string::npos) return {};
  const size_t end = backtrace.find_first_of("\r\n", top);
  return backtrace.substr(top, end == std::string::npos ? std::string::npos : end - top);
}

std::string WinedbgAddress(const std::string& address) {
  std::string digits = address.rfind("0x", 0) == 0 ? address.substr(2) : address;
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return digits;
}

}  // namespace testfiles
