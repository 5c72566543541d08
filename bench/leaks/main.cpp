// Leaks of the real bootstrapper.exe, read from outside while it runs:
//   1. the watch held for 60 passes with a marked game running: the launcher's handle count and
//      private bytes after those passes, against the same figures after its first passes;
//   2. its crash reporter restarted five times (a stand-in that ends after 1.5 s, while the
//      launcher waits on "--gamepid"): the launcher's handle count after the fifth restart and
//      after the reporter was given up, against the count after the first restart.
// Each figure is printed as "BENCH name|figure|baseline|ratio|target" (bench/README.md).
//   leak_bench <install folder>
// The install folder holds the installed programs and a "bootstrap.data.bin" whose driver service
// exists (bench/leaks/run.sh makes both); short_lived_reporter.exe lies beside this program.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "path_text.h"
#include "quote_argument.h"
#include "unique_handle.h"

namespace {

using bench::Processes;
using bench::ChildrenNamed;

constexpr DWORD kWatchPasses = 60;
constexpr DWORD kPassIntervalMs = 2000;       // the watch's pace
constexpr DWORD kSettleMs = 3000;             // after the game appears: the first passes are done
constexpr DWORD kGameRunMs = 135000;          // outlasts the settling and the 60 passes
constexpr unsigned kReporterStarts = 6;       // the first start and five restarts
constexpr DWORD kAfterReporterStartMs = 700;  // the restart is done; the stand-in lives 1,500 ms
constexpr DWORD kGiveUpMs = 6000;             // the stand-in's end plus one 3 s supervision cycle
constexpr DWORD kPollMs = 50;
// Guards against a run that hangs; never a measure.
constexpr DWORD kStartGuardMs = 120000;
constexpr DWORD kEndGuardMs = 60000;
constexpr DWORD kRestartsGuardMs = 60000;

constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// One open handle of the system handle table.
struct SystemHandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct SystemHandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  SystemHandleEntry entries[1];
};
using QuerySystemInformation = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);

// What the launcher holds at one moment.
struct Reading {
  size_t handles = 0;
  std::map<USHORT, size_t> handles_by_type;  // from the system handle table
  double private_kib = 0;
};

// The process's handles by object type, from the system handle table.
std::map<USHORT, size_t> HandlesByType(DWORD process_id) {
  static const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::map<USHORT, size_t> by_type;
  if (query == nullptr) return by_type;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);  // the table grows while it is read: doubling outruns it
      continue;
    }
    if (status < 0) return by_type;
    break;
  }
  const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == process_id) ++by_type[table->entries[i].object_type_index];
  }
  return by_type;
}

Reading ReadOnce(HANDLE process, DWORD process_id) {
  Reading reading;
  reading.handles_by_type = HandlesByType(process_id);
  DWORD count = 0;
  if (GetProcessHandleCount(process, &count) && count > 0) {
    reading.handles = count;
  } else {
    // Wine 8 answers 0 for every process, which no running process has: count its table entries.
    for (const auto& [type, handles] : reading.handles_by_type) reading.handles += handles;
  }
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
    // Wine 8 leaves PrivateUsage at 0 but fills the commit charge, which Windows gives the same value.
    const SIZE_T bytes = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    reading.private_kib = static_cast<double>(bytes) / 1024.0;
  }
  return reading;
}

// The least of a few readings 100 ms apart: a watch pass caught halfway, with a process open,
// holds a handle for a moment that is no leak; a leaked one is in every reading.
Reading SettledReading(HANDLE process, DWORD process_id) {
  Reading least = ReadOnce(process, process_id);
  for (int i = 1; i < 5; ++i) {
    Sleep(100);
    Reading next = ReadOnce(process, process_id);
    if (next.handles < least.handles) least = next;
  }
  return least;
}

// Names the object types whose handles grew from `before` to `after`.
std::string GrownTypes(const Reading& before, const Reading& after) {
  std::string text;
  for (const auto& [type, count] : after.handles_by_type) {
    const auto was = before.handles_by_type.find(type);
    const size_t earlier = was == before.handles_by_type.end() ? 0 : was->second;
    if (count > earlier) text += " type " + std::to_string(type) + " +" + std::to_string(count - earlier);
  }
  return text.empty() ? " none" : text;
}

void PrintBench(const std::string& name, double figure, double baseline, const char* unit, const char* baseline_note,
                const char* target) {
  char ratio[32] = "-";
  if (baseline > 0) snprintf(ratio, sizeof ratio, "%.3f", figure / baseline);
  printf("BENCH leaks: %s|%.0f%s|%.0f%s (%s)|%s|%s\n", name.c_str(), figure, unit, baseline, unit, baseline_note, ratio,
         target);
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 4 - 1);
  const std::wstring text = path;
  return pathtext::Parent(text);
}

bool Ended(HANDLE process, DWORD wait_ms = 0) { return WaitForSingleObject(process, wait_ms) != WAIT_TIMEOUT; }

// 1. A complete run whose game lasts beyond 60 passes; the launcher must end with 0.
bool MeasureWatch(const std::wstring& install) {
  Processes processes;
  DWORD launcher_id = 0;
  const HANDLE launcher = processes.Start(install + L"\\bootstrapper.exe",
                                          L"sample_game.exe --run-ms " + std::to_wstring(kGameRunMs), install, &launcher_id);
  if (launcher == nullptr) return false;
  // The launcher verifies, restarts the driver service, then starts the game.
  bool game_seen = false;
  for (ULONGLONG start = GetTickCount64(); !game_seen && GetTickCount64() - start < kStartGuardMs; Sleep(kPollMs)) {
    if (Ended(launcher)) break;
    game_seen = !ChildrenNamed(launcher_id, L"sample_game.exe").empty();
  }
  if (!game_seen) {
    DWORD code = 0;
    GetExitCodeProcess(launcher, &code);
    fprintf(stderr, "the launcher started no game (exit code 0x%08lX); see %ls\\bootstrapper.log\n", code,
            install.c_str());
    return false;
  }
  Sleep(kSettleMs);
  const Reading before = SettledReading(launcher, launcher_id);
  Sleep(kWatchPasses * kPassIntervalMs);
  const Reading after = SettledReading(launcher, launcher_id);
  if (Ended(launcher)) {
    fprintf(stderr, "the launcher ended before the game did\n");
    return false;
  }
  if (!Ended(launcher, kGameRunMs + kEndGuardMs)) {
    fprintf(stderr, "the launcher did not end after its game\n");
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(launcher, &code);
  printf("Watch: the launcher held %zu handles and %.0f KiB after its first passes, %zu and %.0f KiB %lu passes later;"
         " handle types that grew:%s. It ended with %lu.\n",
         before.handles, before.private_kib, after.handles, after.private_kib, kWatchPasses,
         GrownTypes(before, after).c_str(), code);
  PrintBench("launcher handles after 60 watch passes", static_cast<double>(after.handles),
             static_cast<double>(before.handles), "", "after the first passes", "<=1.00");
  PrintBench("launcher private bytes after 60 watch passes", after.private_kib, before.private_kib, " KiB",
             "after the first passes", "<=1.01");
  if (code != 0) fprintf(stderr, "the launcher ended with %lu, not 0\n", code);
  return code == 0;
}

// 2. The launcher of a folder of its own, whose reporter is the stand-in, waits on a previous game
// while its supervision restarts the reporter five times and then gives it up.
bool MeasureReporterRestarts(const std::wstring& install, const std::wstring& folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  const bool copied =
      CopyFileW((install + L"\\bootstrapper.exe").c_str(), (folder + L"\\bootstrapper.exe").c_str(), FALSE) &&
      CopyFileW((install + L"\\bootstrap.data.bin").c_str(), (folder + L"\\bootstrap.data.bin").c_str(), FALSE) &&
      CopyFileW((ProgramFolder() + L"\\short_lived_reporter.exe").c_str(),
                (folder + L"\\bootstrappercrashhandler.exe").c_str(), FALSE);
  if (!copied) {
    fprintf(stderr, "could not set up %ls (%lu)\n", folder.c_str(), GetLastError());
    return false;
  }
  Processes processes;
  DWORD previous_id = 0;
  // Without the launch token the sample game runs its time all the same.
  if (processes.Start(install + L"\\sample_game.exe", L"--run-ms 600000", install, &previous_id) == nullptr) return false;
  DWORD launcher_id = 0;
  const HANDLE launcher = processes.Start(folder + L"\\bootstrapper.exe",
                                          L"sample_game.exe --gamepid " + std::to_wstring(previous_id), folder, &launcher_id);
  if (launcher == nullptr) return false;

  std::set<DWORD> reporters;
  std::vector<Reading> after_start;  // one reading per reporter start
  for (ULONGLONG start = GetTickCount64();
       after_start.size() < kReporterStarts && GetTickCount64() - start < kRestartsGuardMs; Sleep(kPollMs)) {
    if (Ended(launcher)) break;
    for (DWORD id : ChildrenNamed(launcher_id, L"bootstrappercrashhandler.exe")) {
      if (!reporters.insert(id).second) continue;
      Sleep(kAfterReporterStartMs);
      after_start.push_back(SettledReading(launcher, launcher_id));
    }
  }
  if (after_start.size() < kReporterStarts) {
    fprintf(stderr, "saw %zu reporter starts of %u\n", after_start.size(), kReporterStarts);
    return false;
  }
  Sleep(kGiveUpMs);
  const Reading given_up = SettledReading(launcher, launcher_id);
  for (DWORD id : ChildrenNamed(launcher_id, L"bootstrappercrashhandler.exe")) reporters.insert(id);
  const size_t starts = reporters.size();
  const bool waiting = !Ended(launcher);

  printf("Reporter restarts: the launcher held");
  for (size_t i = 0; i < after_start.size(); ++i) printf(" %zu", after_start[i].handles);
  printf(" handles after each start, %zu once the reporter was given up; handle types that grew from the first"
         " restart to the fifth:%s.\n",
         given_up.handles, GrownTypes(after_start[1], after_start.back()).c_str());
  const double first_restart = static_cast<double>(after_start[1].handles);
  PrintBench("launcher handles after the reporter's 5th restart", static_cast<double>(after_start.back().handles),
             first_restart, "", "after its 1st restart", "<=1.00");
  PrintBench("launcher handles once the reporter was given up", static_cast<double>(given_up.handles), first_restart, "",
             "after its 1st restart", "<=1.00");
  if (!waiting) fprintf(stderr, "the launcher left its wait on the previous game\n");
  if (starts > kReporterStarts) fprintf(stderr, "the reporter was started %zu times, not %u\n", starts, kReporterStarts);
  return waiting && starts == kReporterStarts;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: leak_bench <install folder>\n");
    return 2;
  }
  const std::wstring install = argv[1];
  const std::wstring parent = pathtext::Parent(install);
  const bool restarts_ok = MeasureReporterRestarts(install, parent + L"\\restarts");
  const bool watch_ok = MeasureWatch(install);
  return restarts_ok && watch_ok ? 0 : 1;
}
