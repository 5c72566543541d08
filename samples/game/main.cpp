// The sample game: a GUI-subsystem program without a window that expects the launch token as the
// last word of its command line. Options, all before the token:
//   --run-ms N        stay running N ms (default 0)
//   --exit-code N     exit with N when the token is there (default 0)
//   --children N      start N copies of itself carrying the token, which run --child-run-ms
//   --child-run-ms N  how long the children run (default: --run-ms)
//   --drop-token-ms N after N ms of its run, overwrite the token in its own command line (the one
//                     other processes read), so that it no longer counts; with --report, PATH.dropped
//                     is written just before
//   --report PATH     at the end, write the command line and then each argv element, one per
//                     line, in UTF-8; child i reports to PATH.child<i>. Without the option, a game
//                     with the token reports to the path in SAMPLE_GAME_REPORT, so that a launch can
//                     carry no options (processes it starts without the token inherit it, unused).
// Other arguments are ignored. Without the token it still runs its time, so that a test can hold an
// unmarked process, and then exits with kMissingTokenExit.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "launch_token.h"
#include "quote_argument.h"

namespace {

constexpr int kMissingTokenExit = 20;   // the command line does not end with the launch token
constexpr int kChildNotStartedExit = 21;
constexpr int kBadCommandLineExit = 22;

struct Options {
  DWORD run_ms = 0;
  int exit_code = 0;
  int children = 0;
  DWORD child_run_ms = 0;
  bool child_run_ms_given = false;
  DWORD drop_token_ms = 0;
  bool drop_token = false;
  std::wstring report;
};

Options ReadOptions(LPWSTR* argv, int count, bool has_token) {
  Options options;
  for (int i = 1; i + 1 < count; ++i) {
    const std::wstring name = argv[i];
    const wchar_t* value = argv[i + 1];
    if (name == L"--run-ms") {
      options.run_ms = static_cast<DWORD>(_wtoi(value));
    } else if (name == L"--exit-code") {
      options.exit_code = _wtoi(value);
    } else if (name == L"--children") {
      options.children = _wtoi(value);
    } else if (name == L"--child-run-ms") {
      options.child_run_ms = static_cast<DWORD>(_wtoi(value));
      options.child_run_ms_given = true;
    } else if (name == L"--drop-token-ms") {
      options.drop_token_ms = static_cast<DWORD>(_wtoi(value));
      options.drop_token = true;
    } else if (name == L"--report") {
      options.report = value;
    } else {
      continue;
    }
    ++i;
  }
  if (!options.child_run_ms_given) options.child_run_ms = options.run_ms;
  if (options.report.empty() && has_token) {
    wchar_t path[MAX_PATH * 4] = {};
    const DWORD length = GetEnvironmentVariableW(L"SAMPLE_GAME_REPORT", path, MAX_PATH * 4);
    if (length != 0 && length < MAX_PATH * 4) options.report = path;
  }
  return options;
}

// The launcher puts the token last, after a space, with nothing behind it.
bool EndsWithLaunchToken(const wchar_t* command_line, LPWSTR* argv, int count) {
  const size_t length = wcslen(command_line);
  if (count < 2 || wcscmp(argv[count - 1], kLaunchToken) != 0 || length <= kLaunchTokenLength) return false;
  const wchar_t* tail = command_line + length - kLaunchTokenLength;
  return wcscmp(tail, kLaunchToken) == 0 && (tail[-1] == L' ' || tail[-1] == L'\t');
}

bool StartChild(const std::wstring& self, const Options& options, int index) {
  std::wstring line = L"\"" + self + L"\" --run-ms " + std::to_wstring(options.child_run_ms);
  if (!options.report.empty()) line += L" --report " + QuoteArgument(options.report + L".child" + std::to_wstring(index));
  line += L" ";
  line += kLaunchToken;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(self.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

std::string Utf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string result(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], bytes, nullptr, nullptr);
  result.resize(static_cast<size_t>(bytes - 1));
  return result;
}

// Written beside the target and moved into place, so that a reader never sees half a report.
void WriteReport(const std::wstring& path, const wchar_t* command_line, LPWSTR* argv, int count) {
  std::string text = Utf8(command_line) + "\n";
  for (int i = 0; i < count; ++i) text += Utf8(argv[i]) + "\n";
  const std::wstring partial = path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The command line that GetCommandLineW gives is the one in the process parameters, which other
// processes read: its token is overwritten in place, letter by letter.
void DropToken() {
  wchar_t* line = GetCommandLineW();
  for (wchar_t* at = wcsstr(line, kLaunchToken); at != nullptr; at = wcsstr(at, kLaunchToken)) {
    for (size_t i = 0; i < kLaunchTokenLength; ++i) at[i] = L'x';
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const wchar_t* command_line = GetCommandLineW();
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line, &count);
  if (argv == nullptr) return kBadCommandLineExit;
  const bool has_token = EndsWithLaunchToken(command_line, argv, count);
  const Options options = ReadOptions(argv, count, has_token);

  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, static_cast<DWORD>(sizeof self / sizeof self[0]) - 1);
  bool children_started = true;
  if (has_token) {
    for (int i = 0; i < options.children; ++i) children_started = StartChild(self, options, i) && children_started;
  }
  DWORD slept = 0;
  if (options.drop_token && options.drop_token_ms <= options.run_ms) {
    Sleep(options.drop_token_ms);
    slept = options.drop_token_ms;
    if (!options.report.empty()) WriteReport(options.report + L".dropped", command_line, argv, count);
    DropToken();
  }
  Sleep(options.run_ms - slept);
  if (!options.report.empty()) WriteReport(options.report, command_line, argv, count);
  LocalFree(argv);
  if (!has_token) return kMissingTokenExit;
  return children_started ? options.exit_code : kChildNotStartedExit;
}
