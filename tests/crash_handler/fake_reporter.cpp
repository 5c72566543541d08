// Stands in for bootstrappercrashhandler.exe in the supervision tests. Each run appends a line to
// runs.log beside it. FAKE_REPORTER_MODE "exit" (or unset): ends at once. "hold": announces its
// parsed arguments in argv.txt, waits for the shared mutex, announces what it found in handover.txt,
// lets the mutex go and ends (each announcement renamed into place whole); it says it is ready
// (the ready event) once it holds the mutex, just before it waits. "slow-after-first": the first
// run ends at once, and every later one comes up slower than the hand-over's pause, then holds.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "announce_file.h"
#include "handover.h"

namespace {

constexpr DWORD kMutexWaitMilliseconds = 60000;
// Longer than the pause after the release: a reporter that a fixed pause would miss.
constexpr DWORD kSlowStartMilliseconds = kHandOverPauseMilliseconds + 1000;

std::wstring OwnFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  *(wcsrchr(path, L'\\') + 1) = L'\0';
  return path;
}

std::string Utf8(const std::wstring& text) {
  char bytes[8192] = {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes,
                                         sizeof bytes, nullptr, nullptr);
  return std::string(bytes, static_cast<size_t>(length > 0 ? length : 0));
}

void Append(const std::wstring& path, const std::wstring& text) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string bytes = Utf8(text);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain() {
  const std::wstring folder = OwnFolder();
  const bool first_run = !Exists(folder + L"runs.log");
  Append(folder + L"runs.log", L"run\n");
  wchar_t mode[32] = {};
  GetEnvironmentVariableW(L"FAKE_REPORTER_MODE", mode, 32);
  const bool slow = wcscmp(mode, L"slow-after-first") == 0;
  if (slow && first_run) return 0;
  if (slow) Sleep(kSlowStartMilliseconds);
  if (!slow && wcscmp(mode, L"hold") != 0) return 0;

  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring listing, mutex_name, temp_folder;
  for (int i = 0; i < count; ++i) {
    listing += std::wstring(arguments[i]) + L"\n";
    if (i + 1 < count && wcscmp(arguments[i], L"--shared_mutex_name") == 0) mutex_name = arguments[i + 1];
    if (i + 1 < count && wcscmp(arguments[i], L"--folder_temp") == 0) temp_folder = arguments[i + 1];
  }
  LocalFree(arguments);
  announce::Announce(folder + L"argv.txt", Utf8(listing));

  const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str());
  const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (mutex_name + kReporterReadyEventSuffixWide).c_str());
  if (ready != nullptr) SetEvent(ready);
  announce::Announce(temp_folder + L"\\reporter_ready", "ready");
  const DWORD waited = mutex != nullptr ? WaitForSingleObject(mutex, kMutexWaitMilliseconds) : WAIT_FAILED;
  std::wstring result = waited == WAIT_OBJECT_0 ? L"acquired" : L"not acquired";
  result += Exists(temp_folder + L"\\datafile.json") ? L" datafile" : L" no-datafile";
  result += Exists(temp_folder + L"\\~crashed") ? L" crashed" : L" no-crashed";
  announce::Announce(folder + L"handover.txt", Utf8(result));
  if (waited == WAIT_OBJECT_0) ReleaseMutex(mutex);
  return 0;
}
