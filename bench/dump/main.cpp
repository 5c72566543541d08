// The cost of what a crash server needs in the launcher's dump beyond what dbghelp writes: each
// module's CodeView record (and in a full dump the threads' stacks' places), then the threads'
// names and the process times. The real bootstrapper.exe, waiting on a previous game with its
// reporter beside it, dumped as the reporter dumps a crash (WriteHostDump, a minidump) in turns with
// all of it, without the names and times, and as dbghelp wrote it, eleven of each. Figures: the
// dump's size and the median time to write it, the records against dbghelp's dump, the names and
// times against the dump with the records alone.
// Each figure is printed as "BENCH name|figure|baseline|ratio|target" (bench/README.md).
//   dump_bench <install folder>
// The install folder holds the installed programs and a "bootstrap.data.bin" whose driver service
// exists (bench/dump/run.sh makes both).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dump/dump_writer.h"
#include "quote_argument.h"
#include "unique_handle.h"

namespace {

using bench::Processes;

constexpr int kRounds = 11;
constexpr DWORD kSettleMs = 2000;  // after the reporter appears: it watches, the launcher waits
constexpr DWORD kPollMs = 50;
constexpr DWORD kStartGuardMs = 120000;  // guards against a run that hangs; never a measure

struct Sample {
  double ms = 0;
  uint64_t bytes = 0;
};

// One dump of the launcher into a new file at `path`, timed from the call to its return.
bool DumpOnce(HANDLE launcher, DWORD launcher_id, const std::wstring& path, DumpRecords records, Sample* sample) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    fprintf(stderr, "could not create %ls (%lu)\n", path.c_str(), GetLastError());
    return false;
  }
  LARGE_INTEGER frequency = {}, start = {}, end = {};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const DumpResult result =
      WriteHostDump(launcher, launcher_id, HostException{}, DumpKind::kMini, file.get(), path, nullptr, records);
  QueryPerformanceCounter(&end);
  if (!result.written) {
    fprintf(stderr, "the dump failed (%lu)\n", result.error);
    return false;
  }
  sample->ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  sample->bytes = result.size;
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dump_bench <install folder>\n");
    return 2;
  }
  const std::wstring install = argv[1];
  Processes processes;
  DWORD previous_id = 0;
  // Without the launch token the sample game runs its time all the same.
  if (processes.Start(install + L"\\sample_game.exe", L"--run-ms 600000", install, &previous_id) == nullptr) return 1;
  DWORD launcher_id = 0;
  const HANDLE launcher = processes.Start(install + L"\\bootstrapper.exe",
                                          L"sample_game.exe --gamepid " + std::to_wstring(previous_id), install,
                                          &launcher_id);
  if (launcher == nullptr) return 1;
  bool reporter_seen = false;
  for (ULONGLONG start = GetTickCount64(); !reporter_seen && GetTickCount64() - start < kStartGuardMs; Sleep(kPollMs)) {
    if (WaitForSingleObject(launcher, 0) != WAIT_TIMEOUT) break;
    reporter_seen = !bench::ChildrenNamed(launcher_id, L"bootstrappercrashhandler.exe").empty();
  }
  if (!reporter_seen) {
    fprintf(stderr, "the launcher started no reporter; see %ls\\bootstrapper.log\n", install.c_str());
    return 1;
  }
  Sleep(kSettleMs);
  UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, launcher_id));
  if (!process) {
    fprintf(stderr, "could not open the launcher (%lu)\n", GetLastError());
    return 1;
  }

  // In turns, so that a machine that slows down or speeds up weighs on both alike.
  std::vector<double> all_ms, with_ms, without_ms;
  uint64_t all_bytes = 0, with_bytes = 0, without_bytes = 0;
  const std::wstring folder = install + L"\\..";
  for (int round = 0; round < kRounds; ++round) {
    Sample all, with, without;
    if (!DumpOnce(process.get(), launcher_id, folder + L"\\all.dmp", DumpRecords::kForServers, &all) ||
        !DumpOnce(process.get(), launcher_id, folder + L"\\with.dmp", DumpRecords::kWithoutProcessStreams, &with) ||
        !DumpOnce(process.get(), launcher_id, folder + L"\\without.dmp", DumpRecords::kAsDbghelpWrote, &without)) {
      return 1;
    }
    all_ms.push_back(all.ms);
    with_ms.push_back(with.ms);
    without_ms.push_back(without.ms);
    all_bytes = all.bytes;
    with_bytes = with.bytes;
    without_bytes = without.bytes;
  }
  if (WaitForSingleObject(launcher, 0) != WAIT_TIMEOUT) {
    fprintf(stderr, "the launcher left its wait while it was dumped\n");
    return 1;
  }
  const double all_median = Median(all_ms), with_median = Median(with_ms), without_median = Median(without_ms);
  printf("The launcher's minidump: %llu bytes with the CodeView records, %llu without; %.1f ms and %.1f ms to write"
         " (medians of %d each, in turns).\n",
         static_cast<unsigned long long>(with_bytes), static_cast<unsigned long long>(without_bytes), with_median,
         without_median, kRounds);
  printf("BENCH dump: the launcher's minidump size with the modules' CodeView records|%llu bytes|%llu bytes (without"
         " them)|%.3f|<=1.10\n",
         static_cast<unsigned long long>(with_bytes), static_cast<unsigned long long>(without_bytes),
         static_cast<double>(with_bytes) / static_cast<double>(without_bytes));
  printf("BENCH dump: time to write the launcher's minidump with the CodeView records (median of %d)|%.1f ms|%.1f ms"
         " (without them)|%.3f|<=1.10\n",
         kRounds, with_median, without_median, with_median / without_median);
  printf("The same with the threads' names and the process times: %llu bytes, %.1f ms.\n",
         static_cast<unsigned long long>(all_bytes), all_median);
  printf("BENCH dump: the launcher's minidump size with the thread names and misc info streams|%llu bytes|%llu bytes"
         " (without them)|%.3f|<=1.10\n",
         static_cast<unsigned long long>(all_bytes), static_cast<unsigned long long>(with_bytes),
         static_cast<double>(all_bytes) / static_cast<double>(with_bytes));
  printf("BENCH dump: time to write the launcher's minidump with the thread names and misc info streams (median of"
         " %d)|%.1f ms|%.1f ms (without them)|%.3f|<=1.10\n",
         kRounds, all_median, with_median, all_median / with_median);
  return 0;
}
