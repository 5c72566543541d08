#include "instance_watch.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include "failure.h"
#include "install_path.h"
#include "launch_token.h"
#include "path_text.h"
#include "unique_handle.h"

namespace {

constexpr DWORD kPreviousGameWaitMs = 300000;  // a previous game that never ends holds the launcher this long
constexpr DWORD kAfterPreviousGameMs = 2000;   // lets the previous game's launcher end and free the mutex
constexpr DWORD kPassIntervalMs = 2000;        // pause between watch passes that found the game
constexpr DWORD kPathChars = 32767;            // the longest path the system gives

constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessCommandLineInformation = 60;  // from Windows 8.1 on

// What NtQueryInformationProcess answers for a class that the system does not have (Windows 7, Wine).
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

bool IsUnsupportedClass(LONG status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented || status == kStatusNotSupported;
}

using NtQueryInformationProcessFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtQuerySystemInformationFunction = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

template <typename Function>
Function NtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC address = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
  // Through the one function type that matches every other, so that no compiler warns.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// ntdll is in every process; its queries are looked up once.
NtQueryInformationProcessFunction QueryInformationProcess() {
  static const auto function = NtdllFunction<NtQueryInformationProcessFunction>("NtQueryInformationProcess");
  return function;
}

NtQuerySystemInformationFunction QuerySystemInformation() {
  static const auto function = NtdllFunction<NtQuerySystemInformationFunction>("NtQuerySystemInformation");
  return function;
}

// The head of one process's record in the system's process list, in its long-published layout
// (the system headers differ between toolchains in what they name). Thread records follow it.
struct ProcessListRecord {
  ULONG next_entry_offset;  // 0 in the last record
  ULONG number_of_threads;
  LARGE_INTEGER working_set_private_size;
  ULONG hard_fault_count;
  ULONG number_of_threads_high_watermark;
  ULONGLONG cycle_time;
  LARGE_INTEGER create_time;
  LARGE_INTEGER user_time;
  LARGE_INTEGER kernel_time;
  UNICODE_STRING image_name;
  LONG base_priority;
  HANDLE unique_process_id;
};
#ifdef _WIN64
static_assert(offsetof(ProcessListRecord, create_time) == 32, "the process record's creation time");
static_assert(offsetof(ProcessListRecord, unique_process_id) == 80, "the process record's id");
#endif

// What the watch keeps between calls, used from the main thread only. The path buffers need no
// zeroing: every query below ends its text, and a failed one is emptied by hand.
struct WatchRecord {
  wchar_t folder[kPathChars];  // the launcher's folder, taken at the start of each pass
  wchar_t results_folder[kPathChars];  // the folder that `results` were taken against
  wchar_t path[kPathChars];    // the executable path of the process under test
  FolderResults results;
  MarkedProcess last_marked;  // the process that ended the last pass that found one, or none
  bool last_pass_walked = false;
  void* list = nullptr;  // the system's process list; grows to the largest list seen, then is reused
  ULONG list_bytes = 0;
};

WatchRecord& Watch() {
  static WatchRecord record;
  return record;
}

// The launcher's own folder without a trailing backslash; false when the path has no backslash.
bool TakeLauncherFolder(wchar_t* folder) {
  if (GetModuleFileNameW(nullptr, folder, kPathChars) == 0) folder[0] = L'\0';
  folder[kPathChars - 1] = L'\0';
  const size_t name = pathtext::FileNameOffset(folder, wcslen(folder));
  if (name == 0) return false;  // no folder known: nothing lies in it
  folder[name - 1] = L'\0';
  return true;
}

// The folder test against a folder already taken. `path_read` tells whether the answer rests on the
// process's real path, and so whether it may be kept for later passes.
bool IsInFolder(HANDLE process, const wchar_t* folder, bool& path_read) {
  wchar_t* path = Watch().path;
  DWORD path_chars = kPathChars;
  path_read = QueryFullProcessImageNameW(process, 0, path, &path_chars) != FALSE;
  if (!path_read) path[0] = L'\0';
  path[kPathChars - 1] = L'\0';
  return StartsWithFolder(path, folder);
}

// Fills the watch's list buffer with the system's process list; null when it cannot be had.
const ProcessListRecord* ListProcesses() {
  constexpr int kAttempts = 4;              // processes that start between the size report and the read
  constexpr ULONG kHeadroomBytes = 65536;   // room for a few more processes before the next growth
  const NtQuerySystemInformationFunction query = QuerySystemInformation();
  if (query == nullptr) return nullptr;
  WatchRecord& watch = Watch();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ULONG needed = 0;
    const LONG status = watch.list != nullptr ? query(kSystemProcessInformation, watch.list, watch.list_bytes, &needed)
                                              : kStatusInfoLengthMismatch;
    if (status == 0) return static_cast<const ProcessListRecord*>(watch.list);
    if (status != kStatusInfoLengthMismatch) return nullptr;
    if (needed == 0) query(kSystemProcessInformation, nullptr, 0, &needed);
    const ULONG bytes = needed + needed / 4 + kHeadroomBytes;
    void* grown = watch.list != nullptr ? HeapReAlloc(GetProcessHeap(), 0, watch.list, bytes)
                                        : HeapAlloc(GetProcessHeap(), 0, bytes);
    if (grown == nullptr) return nullptr;
    watch.list = grown;
    watch.list_bytes = bytes;
  }
  return nullptr;
}

bool ReadRemote(HANDLE process, const void* address, void* target, size_t bytes) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, address, target, bytes, &read) && read == bytes;
}

}  // namespace

StepResult WaitForPreviousGame(const wchar_t* process_id_text) {
  // The C runtime's decimal conversion: leading blanks and a sign pass, text without digits gives 0.
  const DWORD process_id = static_cast<DWORD>(_wtoi(process_id_text));
  HANDLE previous = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (previous == nullptr) {
    const DWORD error = GetLastError();
    LogMessage("Failed to open game process (%u)\n", error);
    return {kFailureGeneral, error};
  }
  // Ended, timed out or failed: the launcher goes on the same way.
  WaitForSingleObject(previous, kPreviousGameWaitMs);
  CloseHandle(previous);
  Sleep(kAfterPreviousGameMs);
  return kStepSucceeded;
}

bool StartsWithFolder(const wchar_t* path, const wchar_t* folder) {
  for (; *folder != L'\0'; ++folder, ++path) {
    if (*path == L'\0' || FoldAsciiCase(*path) != FoldAsciiCase(*folder)) return false;
  }
  return true;
}

bool IsInLauncherFolder(HANDLE process) {
  // Taken anew at every call, as the launcher's path costs no more than a copy.
  wchar_t* folder = Watch().folder;
  bool path_read = false;
  return TakeLauncherFolder(folder) && IsInFolder(process, folder, path_read);
}

void FolderResults::BeginPass() {
  // Lookups run by binary search over the last pass's results, sorted by id here.
  Result* last = results_[current_];
  std::sort(last, last + count_[current_],
            [](const Result& a, const Result& b) { return a.process_id < b.process_id; });
  current_ = 1 - current_;
  count_[current_] = 0;
}

void FolderResults::Clear() {
  count_[0] = 0;
  count_[1] = 0;
}

bool FolderResults::Find(DWORD process_id, LONGLONG create_time, bool& inside) const {
  const Result* last = results_[1 - current_];
  const Result* end = last + count_[1 - current_];
  const Result* found = std::lower_bound(
      last, end, process_id, [](const Result& result, DWORD id) { return result.process_id < id; });
  if (found == end || found->process_id != process_id || found->create_time != create_time) return false;
  inside = found->inside;
  return true;
}

bool FolderResults::Keep(DWORD process_id, LONGLONG create_time, bool inside) {
  if (create_time == 0 || count_[current_] == kCapacity) return false;
  results_[current_][count_[current_]++] = Result{process_id, inside, create_time};
  return true;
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
  UniqueHandle reader(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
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

// The process's creation time, or 0 when it cannot be read or the process has already ended (a
// process that ended but is still held by someone keeps its id and its times).
LONGLONG RunningSince(HANDLE process) {
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  if (exited.dwLowDateTime != 0 || exited.dwHighDateTime != 0) return 0;
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

// Whether the process that ended the last pass still counts, tested alone: the same process (its id
// and its creation time), still running, in the launcher's folder and with the token in its command line.
bool LastMarkedStillCounts(WatchRecord& watch) {
  const MarkedProcess last = watch.last_marked;
  if (last.create_time == 0) return false;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, last.process_id));
  if (process.get() == nullptr || RunningSince(process.get()) != last.create_time) return false;
  bool path_read = false;
  if (!IsInFolder(process.get(), watch.folder, path_read)) return false;
  ProcessCommandLine command_line;
  return command_line.Read(process.get(), last.process_id) && HasLaunchToken(command_line.text(), command_line.length());
}

// A pass costs, per process, an open, a path query and a close, each a round trip to the system,
// and under Wine the toolhelp snapshot alone costs more than all the rest. So the pass reads the
// system's process list in one query, which gives each process's creation time with its id, and
// keeps each folder test's answer for the next pass under that id and time: a process already known
// to lie outside the launcher's folder is not opened again, while a new process, even one with a
// reused id, is tested afresh. A process known to lie inside is tested again on the handle that its
// command-line read needs anyway, so what counts is always decided on the process actually opened;
// the command line itself is read at every pass. Only answers from a real path are kept.
//
// A pass's result is one bit, and from one pass to the next the process that ended the last one
// mostly still runs: so a pass first tests that process alone, known by its id and creation time
// (no handle is held between passes), and reads the whole list only when it no longer counts. A pass
// then costs the same whatever the number of processes while the game runs.
bool RunWatchPass() {
  WatchRecord& watch = Watch();
  if (!TakeLauncherFolder(watch.folder)) {
    watch.last_marked = MarkedProcess{};
    watch.last_pass_walked = false;
    return false;
  }
  if (LastMarkedStillCounts(watch)) {
    watch.last_pass_walked = false;
    return true;
  }
  watch.last_marked = MarkedProcess{};
  watch.last_pass_walked = true;
  const ProcessListRecord* record = ListProcesses();
  if (record == nullptr) return false;
  // The launcher's folder does not change while it runs; should it ever, no old answer stands.
  if (wcscmp(watch.folder, watch.results_folder) != 0) {
    watch.results.Clear();
    wcscpy(watch.results_folder, watch.folder);
  }
  watch.results.BeginPass();
  bool marked = false;
  const char* const list_end = static_cast<const char*>(watch.list) + watch.list_bytes;
  for (;;) {
    const DWORD process_id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record->unique_process_id));
    const LONGLONG create_time = record->create_time.QuadPart;
    bool inside = false;
    const bool known = watch.results.Find(process_id, create_time, inside);
    if (marked || (known && !inside)) {
      // After the marked process the rest of the list is only carried over to the next pass.
      if (known) watch.results.Keep(process_id, create_time, inside);
    } else {
      UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
      if (process.get() != nullptr) {
        bool path_read = false;
        inside = IsInFolder(process.get(), watch.folder, path_read);
        if (path_read) watch.results.Keep(process_id, create_time, inside);
        // The launcher itself never counts, even when its own arguments end in the token (a game
        // that restarts itself through the launcher forwards them): it would wait for itself.
        ProcessCommandLine command_line;
        marked = inside && process_id != GetCurrentProcessId() && command_line.Read(process.get(), process_id) &&
                 HasLaunchToken(command_line.text(), command_line.length());
        if (marked) watch.last_marked = MarkedProcess{process_id, create_time};
      }
    }
    const char* next = reinterpret_cast<const char*>(record) + record->next_entry_offset;
    if (record->next_entry_offset == 0 || next + sizeof(ProcessListRecord) > list_end) break;
    record = reinterpret_cast<const ProcessListRecord*>(next);
  }
  return marked;
}

MarkedProcess LastMarkedProcess() { return Watch().last_marked; }

void SetLastMarkedProcess(const MarkedProcess& process) { Watch().last_marked = process; }

bool LastWatchPassWalkedTheList() { return Watch().last_pass_walked; }

void WatchGameInstances() {
  // The watch ends at the first pass that finds no marked process; a pass ends at the first it finds.
  while (RunWatchPass()) Sleep(kPassIntervalMs);
}
