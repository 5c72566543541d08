// latency_game.exe: a game whose first instruction is its own entry point (no runtime start-up
// runs before it). It reads the performance counter there, writes the 8 bytes to the file that
// LATENCY_GAME_OUT names and ends. Started by start_latency_bench.exe, directly and through the
// launcher (not part of the tests). Started with "--relay" as its only argument, it plays the least
// a launcher can be: it starts itself without the argument, waits for that game's end and ends.
// With "--relay-shell" it first asks the shell for the local application-data folder, as the
// launcher's crash reporting must before it starts a game: the least such a launcher can be.
#include <windows.h>

namespace {

bool EndsWith(const wchar_t* text, const wchar_t* tail) {
  size_t text_length = 0, tail_length = 0;
  while (text[text_length] != L'\0') ++text_length;
  while (tail[tail_length] != L'\0') ++tail_length;
  if (tail_length > text_length) return false;
  for (size_t i = 0; i < tail_length; ++i) {
    if (text[text_length - tail_length + i] != tail[i]) return false;
  }
  return true;
}

void Relay() {
  wchar_t self[1024];
  const DWORD length = GetModuleFileNameW(nullptr, self, 1024);
  if (length == 0 || length >= 1024) ExitProcess(1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) ExitProcess(1);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ExitProcess(0);
}

// SHGetKnownFolderPath(FOLDERID_LocalAppData) from the system folder's shell32.dll.
void AskTheShellForLocalAppData() {
  using KnownFolderFunction = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  constexpr GUID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
  HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const FARPROC address = shell32 == nullptr ? nullptr : GetProcAddress(shell32, "SHGetKnownFolderPath");
  if (address == nullptr) ExitProcess(1);
  PWSTR folder = nullptr;  // held to the end, as the launcher holds it
  if (FAILED(reinterpret_cast<KnownFolderFunction>(reinterpret_cast<UINT_PTR>(address))(kLocalAppData, 0, nullptr, &folder))) {
    ExitProcess(1);
  }
}

}  // namespace

extern "C" void LatencyGameEntry() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  if (EndsWith(GetCommandLineW(), L" --relay")) Relay();
  if (EndsWith(GetCommandLineW(), L" --relay-shell")) {
    AskTheShellForLocalAppData();
    Relay();
  }
  wchar_t path[1024];
  const DWORD length = GetEnvironmentVariableW(L"LATENCY_GAME_OUT", path, 1024);
  if (length != 0 && length < 1024) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, &now, sizeof now, &written, nullptr);
      CloseHandle(file);
    }
  }
  ExitProcess(0);
}
