// Costs of the game instance watch, each as a ratio to a baseline of the same run:
//   - while the game runs (a marked sample game beside this program): CPU time per pass with many
//     extra processes against none, and its share of one core at one pass every 2,000 ms. A pass
//     tests the process that ended the last one first and stops there, so the count must not matter;
//   - with no marked process, where every pass reads the whole list: CPU per pass with many extra
//     processes against a few (at most linear), and the private memory those passes add, against
//     the size of the process list they read (nothing a pass takes may stay behind).
// The extra processes are sample games without the token. Beside this program each of them takes
// the whole path of a walk: the open, the folder test and the command-line read. With --outside they
// run from a copy in a folder of their own outside this program's folder, as most processes of a
// real system do: the folder test's kept answers then spare the walk every open after its first.
//   watch_bench [small-count] [large-count] [--outside]     (default 30 and 300, beside)
// Besides its own lines it prints the figures as "BENCH ..." lines for scripts/bench (bench/README.md).
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "instance_watch.h"
#include "launch_token.h"
#include "path_text.h"

namespace {

constexpr int kTimedPasses = 50;   // walks whose CPU time is averaged
constexpr int kTimedCheckedPasses = 2000;  // passes while the game runs: each costs far less
constexpr int kMemoryPasses = 60;  // passes between the two memory readings
constexpr double kPassIntervalSeconds = 2.0;  // the resident launcher runs one pass this often

double CpuSeconds() {
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

// The CPU time of one pass, averaged; false in `as_expected` when a pass found other than `marked`
// or, while the game runs, read the whole list.
double CpuPerPass(bool marked, bool& as_expected) {
  RunWatchPass();  // a pass after a change of processes may walk once; it stays out of the average
  as_expected = true;
  const int passes = marked ? kTimedCheckedPasses : kTimedPasses;
  const double start = CpuSeconds();
  for (int i = 0; i < passes; ++i) {
    if (RunWatchPass() != marked || (marked && LastWatchPassWalkedTheList())) as_expected = false;
  }
  return (CpuSeconds() - start) / passes;
}

using NtQuerySystemInformationFunction = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// The bytes of the system's process list as a pass reads it (its size report).
double ProcessListKiB() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = reinterpret_cast<NtQuerySystemInformationFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  ULONG needed = 0;
  if (query != nullptr) query(5, nullptr, 0, &needed);  // SystemProcessInformation
  return static_cast<double>(needed) / 1024.0;
}

// One figure for scripts/bench: name|figure|baseline|ratio|target, the ratio being figure/baseline.
// Without a baseline there is no ratio: "-", which scripts/bench counts as a missed target.
void PrintBenchLine(const char* name, double figure, double baseline, const char* unit, const char* target) {
  char ratio[32] = "-";
  if (baseline > 0) snprintf(ratio, sizeof ratio, figure / baseline < 0.1 ? "%.6f" : "%.2f", figure / baseline);
  printf("BENCH %s|%.4f %s|%.4f %s|%s|%s\n", name, figure, unit, baseline, unit, ratio, target);
}

// The commit charge: the process's private memory. Wine leaves PrivateUsage at 0 but fills this,
// which Windows gives the same value as PrivateUsage.
double PrivateKiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.PagefileUsage) / 1024.0;
}

// Extra processes end with the job, whatever way this program ends.
class ExtraProcesses {
 public:
  explicit ExtraProcesses(bool outside) : job_(CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4 - 1);
    game_ = self;
    game_ = pathtext::Join(pathtext::Parent(game_), L"sample_game.exe");
    if (outside) {
      // The temporary folder does not begin with this program's folder.
      wchar_t temp[MAX_PATH + 1] = {};
      GetTempPathW(MAX_PATH + 1, temp);
      copy_folder_ = std::wstring(temp) + L"watch_bench_outside_" + std::to_wstring(GetCurrentProcessId());
      CreateDirectoryW(copy_folder_.c_str(), nullptr);
      const std::wstring copy = copy_folder_ + L"\\sample_game.exe";
      if (!CopyFileW(game_.c_str(), copy.c_str(), FALSE)) fprintf(stderr, "could not copy to %ls\n", copy.c_str());
      game_ = copy;
    }
  }
  ~ExtraProcesses() {
    for (HANDLE process : processes_) {
      TerminateProcess(process, 0);
      CloseHandle(process);
    }
    CloseHandle(job_);
    if (!copy_folder_.empty()) {
      Sleep(500);  // the ended processes let go of their executable
      DeleteFileW(game_.c_str());
      RemoveDirectoryW(copy_folder_.c_str());
    }
  }
  bool GrowTo(size_t count) {
    while (processes_.size() < count) {
      std::wstring line = L"\"" + game_ + L"\" --run-ms 600000";
      STARTUPINFOW startup = {};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info = {};
      if (!CreateProcessW(game_.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &info)) {
        fprintf(stderr, "could not start %ls (%lu)\n", game_.c_str(), GetLastError());
        return false;
      }
      AssignProcessToJobObject(job_, info.hProcess);
      ResumeThread(info.hThread);
      CloseHandle(info.hThread);
      processes_.push_back(info.hProcess);
    }
    Sleep(1000);  // let the last ones finish starting
    return true;
  }

 private:
  HANDLE job_;
  std::wstring game_;
  std::wstring copy_folder_;  // empty when the processes run from beside this program
  std::vector<HANDLE> processes_;
};

// A sample game beside this program with the token: the game that a launcher in its watch sees.
class MarkedGame {
 public:
  MarkedGame() {
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4 - 1);
    std::wstring game = self;
    game = pathtext::Join(pathtext::Parent(game), L"sample_game.exe");
    std::wstring line = L"\"" + game + L"\" --run-ms 600000 " + kLaunchToken;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(game.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      fprintf(stderr, "could not start %ls (%lu)\n", game.c_str(), GetLastError());
      return;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    Sleep(500);  // its command line is in place once it runs
  }
  ~MarkedGame() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 0);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }
  MarkedGame(const MarkedGame&) = delete;
  MarkedGame& operator=(const MarkedGame&) = delete;
  bool started() const { return process_ != nullptr; }

 private:
  HANDLE process_ = nullptr;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const size_t small = argc > 1 ? static_cast<size_t>(_wtoi(argv[1])) : 30;
  const size_t large = argc > 2 ? static_cast<size_t>(_wtoi(argv[2])) : 300;
  const bool outside = argc > 3 && wcscmp(argv[3], L"--outside") == 0;
  RunWatchPass();  // first-use costs (ntdll lookup, heap growth) stay out of the baselines
  bool as_expected = true, all_as_expected = true;

  // While the game runs, with no extra process.
  double game_none_cpu = 0;
  {
    MarkedGame game;
    if (!game.started()) return 1;
    game_none_cpu = CpuPerPass(true, as_expected);
    all_as_expected &= as_expected;
  }
  // No marked process: every pass walks the list.
  const double baseline_cpu = CpuPerPass(false, as_expected);
  all_as_expected &= as_expected;

  ExtraProcesses extras(outside);
  if (!extras.GrowTo(small)) return 1;
  const double small_cpu = CpuPerPass(false, as_expected);
  all_as_expected &= as_expected;
  if (!extras.GrowTo(large)) return 1;
  const double large_cpu = CpuPerPass(false, as_expected);
  all_as_expected &= as_expected;
  const double memory_before = PrivateKiB();
  for (int i = 0; i < kMemoryPasses; ++i) RunWatchPass();
  const double memory_after = PrivateKiB();
  const double large_growth = memory_after - memory_before;
  const double list_kib = ProcessListKiB();

  // The game runs among the many extra processes.
  double game_large_cpu = 0;
  {
    MarkedGame game;
    if (!game.started()) return 1;
    game_large_cpu = CpuPerPass(true, as_expected);
    all_as_expected &= as_expected;
  }
  if (!all_as_expected) {
    fprintf(stderr, "a pass found other than expected (a marked process where none ran, or none where the game ran, "
                    "or a walk while the game ran)\n");
    return 1;
  }

  printf("Extra processes: %ls this program's folder\n", outside ? L"outside" : L"beside");
  printf("While the game runs, CPU per pass: no extra process %.4f ms, +%zu processes %.4f ms (x%.2f)\n",
         game_none_cpu * 1e3, large, game_large_cpu * 1e3, game_none_cpu > 0 ? game_large_cpu / game_none_cpu : 0.0);
  printf("With no marked process (every pass walks the list), CPU per pass: none %.3f ms, +%zu processes %.3f ms "
         "(x%.2f), +%zu processes %.3f ms (x%.2f)\n",
         baseline_cpu * 1e3, small, small_cpu * 1e3, baseline_cpu > 0 ? small_cpu / baseline_cpu : 0.0, large,
         large_cpu * 1e3, baseline_cpu > 0 ? large_cpu / baseline_cpu : 0.0);
  printf("Walks, %zu against %zu extra processes: x%.2f (linear would be x%.2f)\n", large, small,
         small_cpu > 0 ? large_cpu / small_cpu : 0.0,
         small > 0 ? static_cast<double>(large) / static_cast<double>(small) : 0.0);
  printf("With +%zu processes and one pass per %.0f ms: %.4f%% of one core while the game runs, %.2f%% walking\n",
         large, kPassIntervalSeconds * 1e3, game_large_cpu / kPassIntervalSeconds * 100.0,
         large_cpu / kPassIntervalSeconds * 100.0);
  printf("Private memory over %d walks with +%zu processes: %+.0f KiB (the process list they read: %.0f KiB)\n",
         kMemoryPasses, large, large_growth, list_kib);

  char name[128], target[32];
  // While the game runs a pass tests one process: the count of the others must not show.
  snprintf(name, sizeof name, "watch: CPU per pass while the game runs, +%zu processes vs none", large);
  PrintBenchLine(name, game_large_cpu * 1e3, game_none_cpu * 1e3, "ms", "<=2");
  // The resident launcher's budget: under 0.05% of one core, a pass every 2,000 ms.
  snprintf(name, sizeof name, "watch: share of one core while the game runs, +%zu processes", large);
  PrintBenchLine(name, game_large_cpu * 1e3, kPassIntervalSeconds * 1e3, "ms", "<=0.0005");
  // A walk costs in proportion to the processes it opens, at worst: never worse than linear.
  snprintf(name, sizeof name, "watch: CPU per walk, +%zu vs +%zu processes", large, small);
  snprintf(target, sizeof target, "<=%.2f", small > 0 ? static_cast<double>(large) / static_cast<double>(small) : 0.0);
  PrintBenchLine(name, large_cpu * 1e3, small_cpu * 1e3, "ms", target);
  // A walk happens when the process that held the last pass has gone: for reading the others.
  snprintf(name, sizeof name, "watch: share of one core walking at every pass, +%zu processes", large);
  PrintBenchLine(name, large_cpu * 1e3, kPassIntervalSeconds * 1e3, "ms", "-");
  snprintf(name, sizeof name, "watch: CPU per walk, +%zu processes vs none", small);
  PrintBenchLine(name, small_cpu * 1e3, baseline_cpu * 1e3, "ms", "-");
  // Walks release what they take: what 60 of them add stays below one list's worth. Any block taken
  // by each walk and never given back would add far more.
  snprintf(name, sizeof name, "watch: private memory growth over %d walks (+%zu)", kMemoryPasses, large);
  PrintBenchLine(name, large_growth, list_kib, "KiB", "<=1.00");
  return 0;
}
