#include "instance_watch.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include "failure.h"
#include "install_path.h"
#include "launch_token.h"

namespace {

constexpr DWORD kPreviousGameWaitMs = 300000;  // a previous game that never ends holds the launcher this long
constexpr DWORD kAfterPreviousGameMs = 2000;   // lets the previous game's launcher end and free the mutex
constexpr DWORD kPassIntervalMs = 2000;        // pause between watch passes that found the game
constexpr DWORD kPathChars = 32767;            // the longest path the system gives

constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessCommandLineInformation = 60;  // from Windows 8.1 on

// What NtQueryInformationProcess answers for a class that the system does not have (Windows 7, Wine).
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);

bool IsUnsupportedClass(LONG status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented || status == kStatusNotSupported;
}

using NtQueryInformationProcessFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// ntdll is in every process; its query is looked up once.
NtQueryInformationProcessFunction QueryInformationProcess() {
  static const NtQueryInformationProcessFunction function = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC address = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
    // Through the one function type that matches every other, so that no compiler warns.
    return reinterpret_cast<NtQueryInformationProcessFunction>(reinterpret_cast<void (*)()>(address));
  }();
  return function;
}

// A kernel object handle, for which null is the invalid value.
class ProcessHandle {
 public:
  explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
  ~ProcessHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A toolhelp snapshot, for which INVALID_HANDLE_VALUE is the invalid value.
class SnapshotHandle {
 public:
  SnapshotHandle() : handle_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  ~SnapshotHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class ZeroedPath {
 public:
  ZeroedPath() : chars_(static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kPathChars * sizeof(wchar_t)))) {}
  ~ZeroedPath() {
    if (chars_ != nullptr) HeapFree(GetProcessHeap(), 0, chars_);
  }
  ZeroedPath(const ZeroedPath&) = delete;
  ZeroedPath& operator=(const ZeroedPath&) = delete;
  wchar_t* chars() const { return chars_; }

 private:
  wchar_t* chars_;
};

bool ReadRemote(HANDLE process, const void* address, void* target, size_t bytes) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, address, target, bytes, &read) && read == bytes;
}

}  // namespace

void WaitForPreviousGame(const wchar_t* process_id_text) {
  // The C runtime's decimal conversion: leading blanks and a sign pass, text without digits gives 0.
  const DWORD process_id = static_cast<DWORD>(_wtoi(process_id_text));
  HANDLE previous = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (previous == nullptr) {
    const DWORD error = GetLastError();
    LogMessage("Failed to open game process (%u)\n", error);
    win32_error = error;
    RaiseFailure(kFailureGeneral);
  }
  // Ended, timed out or failed: the launcher goes on the same way.
  WaitForSingleObject(previous, kPreviousGameWaitMs);
  CloseHandle(previous);
  Sleep(kAfterPreviousGameMs);
}

bool StartsWithFolder(const wchar_t* path, const wchar_t* folder) {
  for (; *folder != L'\0'; ++folder, ++path) {
    if (*path == L'\0' || FoldAsciiCase(*path) != FoldAsciiCase(*folder)) return false;
  }
  return true;
}

bool IsInLauncherFolder(HANDLE process) {
  ZeroedPath folder;
  ZeroedPath path;
  if (folder.chars() == nullptr || path.chars() == nullptr) return false;
  // Taken anew at every call; the folder keeps no backslash at its end.
  GetModuleFileNameW(nullptr, folder.chars(), kPathChars);
  folder.chars()[kPathChars - 1] = L'\0';
  wchar_t* last_backslash = wcsrchr(folder.chars(), L'\\');
  if (last_backslash == nullptr) return false;  // no folder known: nothing lies in it
  *last_backslash = L'\0';
  DWORD path_chars = kPathChars;
  if (!QueryFullProcessImageNameW(process, 0, path.chars(), &path_chars)) path.chars()[0] = L'\0';
  return StartsWithFolder(path.chars(), folder.chars());
}

bool HasLaunchToken(const wchar_t* text, size_t length) {
  if (text == nullptr) return false;
  for (size_t start = 0; start + kLaunchTokenLength <= length; ++start) {
    if (wmemcmp(text + start, kLaunchToken, kLaunchTokenLength) == 0) return true;
  }
  return false;
}

void ProcessCommandLine::Release() {
  if (block_ != nullptr) HeapFree(GetProcessHeap(), 0, block_);
  block_ = nullptr;
  text_ = nullptr;
  length_ = 0;
}

bool ProcessCommandLine::Read(HANDLE process, DWORD process_id) {
  Release();
  bool unsupported = false;
  if (ReadThroughQuery(process, unsupported)) return true;
  Release();
  // Without the command-line class the game would never count and the driver would stop under it.
  if (unsupported && ReadFromParameters(process_id)) return true;
  Release();
  return false;
}

bool ProcessCommandLine::ReadThroughQuery(HANDLE process, bool& unsupported) {
  const NtQueryInformationProcessFunction query = QueryInformationProcess();
  if (query == nullptr) return false;
  // The first answer only reports the size needed.
  ULONG needed = 0;
  const LONG probe = query(process, kProcessCommandLineInformation, nullptr, 0, &needed);
  if (IsUnsupportedClass(probe)) {
    unsupported = true;
    return false;
  }
  if (needed < sizeof(UNICODE_STRING)) return false;
  block_ = HeapAlloc(GetProcessHeap(), 0, needed);
  if (block_ == nullptr) return false;
  if (query(process, kProcessCommandLineInformation, block_, needed, &needed) != 0) return false;
  const UNICODE_STRING* line = static_cast<const UNICODE_STRING*>(block_);
  if (line->Buffer == nullptr) return false;
  // The characters follow the record in the same block; keep the search within it.
  const char* begin = static_cast<const char*>(block_);
  const char* text = reinterpret_cast<const char*>(line->Buffer);
  if (text < begin || text + line->Length > begin + needed) return false;
  text_ = line->Buffer;
  length_ = line->Length / sizeof(wchar_t);
  return true;
}

bool ProcessCommandLine::ReadFromParameters(DWORD process_id) {
  const NtQueryInformationProcessFunction query = QueryInformationProcess();
  if (query == nullptr) return false;
  // Read rights for this one process only, and only where the query cannot answer.
  ProcessHandle reader(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (reader.get() == nullptr) return false;
  PROCESS_BASIC_INFORMATION basic = {};
  if (query(reader.get(), kProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
      basic.PebBaseAddress == nullptr) {
    return false;
  }
  const char* peb = reinterpret_cast<const char*>(basic.PebBaseAddress);
  const char* parameters = nullptr;
  if (!ReadRemote(reader.get(), peb + offsetof(PEB, ProcessParameters), &parameters, sizeof parameters) ||
      parameters == nullptr) {
    return false;
  }
  UNICODE_STRING line = {};
  if (!ReadRemote(reader.get(), parameters + offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine), &line, sizeof line) ||
      line.Buffer == nullptr) {
    return false;
  }
  // The counted length bounds the read; the characters need no terminator.
  const size_t bytes = line.Length - line.Length % sizeof(wchar_t);
  block_ = HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : sizeof(wchar_t));
  if (block_ == nullptr) return false;
  if (bytes != 0 && !ReadRemote(reader.get(), line.Buffer, block_, bytes)) return false;
  text_ = static_cast<const wchar_t*>(block_);
  length_ = bytes / sizeof(wchar_t);
  return true;
}

bool RunWatchPass() {
  SnapshotHandle snapshot;
  if (snapshot.get() == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return false;
  do {
    ProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process.get() == nullptr || !IsInLauncherFolder(process.get())) continue;
    ProcessCommandLine command_line;
    if (command_line.Read(process.get(), entry.th32ProcessID) &&
        HasLaunchToken(command_line.text(), command_line.length())) {
      return true;
    }
  } while (Process32NextW(snapshot.get(), &entry));
  return false;
}

void WatchGameInstances() {
  // The watch ends at the first pass that finds no marked process; a pass ends at the first it finds.
  while (RunWatchPass()) Sleep(kPassIntervalMs);
}
