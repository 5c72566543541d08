// test_service.exe: a user-mode own-process service for tests whose stop can be slow, held or
// refused, and which records every control it receives.
//
// Options, from the binary path's arguments and, when present, from a file "<its own path>.args"
// beside the program (for services whose binary path must stay a bare file path, since the launcher
// hashes exactly that path):
//   --stop-delay-ms N    on a stop, report stop pending (with wait hints) for N ms, then stopped
//   --stop-gate PATH     on a stop, report stop pending until the file PATH exists, then stopped
//   --refuse-stop        ignore stop requests: keep reporting running
//   --control-log PATH   append a line per event to PATH: "start", "stop", "stopped", "end",
//                        "interrogate" or "control N"
//   --exit-at-once       end with 0 at once, without a service manager (for tests that only need
//                        a program to start)
// Wine's service manager ends a service's process itself when a second stop request finds it
// still running, so under Wine --refuse-stop holds only until the next request.
// The control kEndControl (128) ends the service at once, whatever the options say; test fixtures
// use it to clean up a service that refuses to stop.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kEndControl = 128;       // the first user-defined control code
constexpr DWORD kPendingReportMs = 50;   // how often a stopping service reports progress
constexpr DWORD kPendingWaitHintMs = 1000;  // promised time to the next progress report

struct Options {
  DWORD stop_delay_ms = 0;
  std::wstring stop_gate;
  bool refuse_stop = false;
  bool exit_at_once = false;
  std::wstring control_log;
};

Options options;
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;
volatile LONG end_now = 0;

void ParseArguments(int count, wchar_t** arguments) {
  for (int i = 0; i < count; ++i) {
    const std::wstring argument = arguments[i];
    const bool has_value = i + 1 < count;
    if (argument == L"--refuse-stop") {
      options.refuse_stop = true;
    } else if (argument == L"--exit-at-once") {
      options.exit_at_once = true;
    } else if (argument == L"--stop-delay-ms" && has_value) {
      options.stop_delay_ms = static_cast<DWORD>(wcstoul(arguments[++i], nullptr, 10));
    } else if (argument == L"--stop-gate" && has_value) {
      options.stop_gate = arguments[++i];
    } else if (argument == L"--control-log" && has_value) {
      options.control_log = arguments[++i];
    }
  }
}

// Reads "<own path>.args", one command-line's worth of options in UTF-8, if it exists.
void ReadOptionsFile() {
  wchar_t own_path[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, own_path, MAX_PATH * 4);
  const std::wstring path = std::wstring(own_path) + L".args";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char bytes[8192] = {};
  DWORD read = 0;
  ReadFile(file, bytes, sizeof bytes - 1, &read, nullptr);
  CloseHandle(file);
  wchar_t text[8192] = L"test_service.exe ";  // a program name for CommandLineToArgvW to skip
  const size_t offset = wcslen(text);
  const int length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(read), text + offset,
                                         static_cast<int>(8192 - offset - 1));
  text[offset + static_cast<size_t>(length)] = L'\0';
  int count = 0;
  if (wchar_t** arguments = CommandLineToArgvW(text, &count)) {
    ParseArguments(count - 1, arguments + 1);
    LocalFree(arguments);
  }
}

// Appends one line; several instances of the service may write to the same log over time.
void Record(const char* event) {
  if (options.control_log.empty()) return;
  HANDLE file = CreateFileW(options.control_log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = std::string(event) + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void Report(DWORD state, DWORD check_point = 0, DWORD wait_hint = 0) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING ? SERVICE_ACCEPT_STOP : 0;
  status.dwCheckPoint = check_point;
  status.dwWaitHint = wait_hint;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Record("stop");
      if (!options.refuse_stop) SetEvent(stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      Record("interrogate");
      return NO_ERROR;
    case kEndControl:
      Record("end");
      InterlockedExchange(&end_now, 1);
      SetEvent(stop_event);
      return NO_ERROR;
    default: {
      char line[32];
      snprintf(line, sizeof line, "control %lu", control);
      Record(line);
      return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }
}

bool MayStop(ULONGLONG stop_began) {
  if (end_now != 0) return true;
  if (GetTickCount64() - stop_began < options.stop_delay_ms) return false;
  return options.stop_gate.empty() || GetFileAttributesW(options.stop_gate.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  status_handle = RegisterServiceCtrlHandlerExW(L"", Handler, nullptr);
  if (status_handle == nullptr) return;
  Report(SERVICE_RUNNING);
  Record("start");
  WaitForSingleObject(stop_event, INFINITE);

  const ULONGLONG stop_began = GetTickCount64();
  for (DWORD check_point = 1; !MayStop(stop_began); ++check_point) {
    Report(SERVICE_STOP_PENDING, check_point, kPendingWaitHintMs);
    Sleep(kPendingReportMs);
  }
  Record("stopped");
  Report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ParseArguments(argc - 1, argv + 1);
  ReadOptionsFile();
  if (options.exit_at_once) return 0;
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An own-process service: the name in the table is not looked at.
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());  // not started as a service
  return 0;
}
