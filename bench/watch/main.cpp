// Costs of the game instance watch: CPU time per pass with a few and with many extra processes in
// the watched folder, and memory over many passes, each as a ratio to a baseline of the same run.
// The extra processes are sample games without the token. Beside this program each of them takes
// the whole path of a pass: the open, the folder test and the command-line read. With --outside they
// run from a copy in a folder of their own outside this program's folder, as most processes of a
// real system do, and only the folder test stands between them and the command-line read.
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

namespace {

constexpr int kTimedPasses = 20;   // passes whose CPU time is averaged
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

double CpuPerPass() {
  const double start = CpuSeconds();
  for (int i = 0; i < kTimedPasses; ++i) RunWatchPass();
  return (CpuSeconds() - start) / kTimedPasses;
}

// One figure for scripts/bench: name|figure|baseline|ratio|target, the ratio being figure/baseline.
// Without a baseline there is no ratio: "-", which scripts/bench counts as a missed target.
void PrintBenchLine(const char* name, double figure, double baseline, const char* unit, const char* target) {
  char ratio[32] = "-";
  if (baseline > 0) snprintf(ratio, sizeof ratio, "%.2f", figure / baseline);
  printf("BENCH %s|%.3f %s|%.3f %s|%s|%s\n", name, figure, unit, baseline, unit, ratio, target);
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
    game_ = game_.substr(0, game_.find_last_of(L'\\')) + L"\\sample_game.exe";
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const size_t small = argc > 1 ? static_cast<size_t>(_wtoi(argv[1])) : 30;
  const size_t large = argc > 2 ? static_cast<size_t>(_wtoi(argv[2])) : 300;
  const bool outside = argc > 3 && wcscmp(argv[3], L"--outside") == 0;
  RunWatchPass();  // first-use costs (ntdll lookup, heap growth) stay out of the baseline

  const double baseline_cpu = CpuPerPass();
  double memory_before = PrivateKiB();
  for (int i = 0; i < kMemoryPasses; ++i) RunWatchPass();
  const double baseline_growth = PrivateKiB() - memory_before;

  ExtraProcesses extras(outside);
  if (!extras.GrowTo(small)) return 1;
  const double small_cpu = CpuPerPass();
  if (!extras.GrowTo(large)) return 1;
  const double large_cpu = CpuPerPass();
  memory_before = PrivateKiB();
  for (int i = 0; i < kMemoryPasses; ++i) RunWatchPass();
  const double memory_after = PrivateKiB();
  const double large_growth = memory_after - memory_before;

  printf("Extra processes: %ls this program's folder\n", outside ? L"outside" : L"beside");
  printf("CPU per pass: baseline %.3f ms, +%zu processes %.3f ms (x%.2f), +%zu processes %.3f ms (x%.2f)\n",
         baseline_cpu * 1e3, small, small_cpu * 1e3, baseline_cpu > 0 ? small_cpu / baseline_cpu : 0.0, large,
         large_cpu * 1e3, baseline_cpu > 0 ? large_cpu / baseline_cpu : 0.0);
  printf("CPU per pass, %zu against %zu extra processes: x%.2f (linear would be x%.2f)\n", large, small,
         small_cpu > 0 ? large_cpu / small_cpu : 0.0,
         small > 0 ? static_cast<double>(large) / static_cast<double>(small) : 0.0);
  printf("With +%zu processes and one pass per %.0f ms: %.2f%% of one core\n", large, kPassIntervalSeconds * 1e3,
         large_cpu / kPassIntervalSeconds * 100.0);
  printf("Private memory over %d passes: baseline %+.0f KiB, with +%zu processes %+.0f KiB\n", kMemoryPasses,
         baseline_growth, large, large_growth);

  // A pass costs in proportion to the processes it opens, at worst: never worse than linear.
  char name[96], target[32];
  snprintf(name, sizeof name, "watch: CPU per pass, +%zu vs +%zu processes", large, small);
  snprintf(target, sizeof target, "<=%.2f", small > 0 ? static_cast<double>(large) / static_cast<double>(small) : 0.0);
  PrintBenchLine(name, large_cpu * 1e3, small_cpu * 1e3, "ms", target);
  // The resident launcher's budget: under 0.5% of one core, a pass every 2,000 ms.
  snprintf(name, sizeof name, "watch: share of one core, +%zu processes", large);
  PrintBenchLine(name, large_cpu * 1e3, kPassIntervalSeconds * 1e3, "ms", "<=0.005");
  snprintf(name, sizeof name, "watch: CPU per pass, +%zu processes vs none", small);
  PrintBenchLine(name, small_cpu * 1e3, baseline_cpu * 1e3, "ms", "-");
  // Passes release what they take: memory stays flat over many of them.
  snprintf(name, sizeof name, "watch: private memory after %d passes (+%zu)", kMemoryPasses, large);
  PrintBenchLine(name, memory_after, memory_before, "KiB", "<=1.05");
  return 0;
}
