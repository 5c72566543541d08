// The start of the reporter's second stage, timed through the real reporter beside the reporter's
// test host, against a plain start of the same program in the same run.
//
// Method. The reporter's log stamps each line to the millisecond (the local time), and every
// process of it writes to the same log. The second stage's start is the time from the first
// stage's line "Handing the report [...] to a second stage." (the dump written, the report ready to
// hand over) to the second stage's first line "Second stage of the crash reporter started" (its
// token made and its process started, the hand-off read from its pipe, its command line parsed and
// its log open). The baseline is a plain CreateProcessW of the same program with only
// "--folder_temp", from the local time just before the call to that process's first line "Crash
// reporter ... started" (its process started, its command line parsed and its log open); it then
// ends at once for want of the other options. Runs are taken in turns; the figures are medians.
//
// Output: detail lines, then one "BENCH" line per figure (bench/README.md).
//   second_stage_bench --reporter PATH --work FOLDER [--runs N]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "path_text.h"
#include "quote_argument.h"

namespace {

using bench::LogLineTime;
using bench::ReadAll;

constexpr DWORD kGuardMs = bench::kCrashHostGuardMs;  // a run that hangs ends the benchmark
constexpr double kTargetRatio = 1.5;  // the restricted token and the hand-off cost at most half a start

double DayMs(const SYSTEMTIME& time) {
  return ((time.wHour * 60.0 + time.wMinute) * 60.0 + time.wSecond) * 1000.0 + time.wMilliseconds;
}


std::wstring Argument(int count, wchar_t** arguments, const wchar_t* name, const wchar_t* fallback) {
  for (int i = 1; i + 1 < count; ++i) {
    if (std::wstring(arguments[i]) == name) return arguments[i + 1];
  }
  return fallback;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One crash of the test host: the time from the first stage's hand-over line to the second
// stage's first line, or -1.
double StagedStart(const std::wstring& bin, const std::wstring& reporter, const std::wstring& case_folder, int run) {
  const std::wstring time_code = L"20240105-0708090" + std::to_wstring(10 + run);
  const std::string log =
      bench::RunCrashHost(bin, reporter, case_folder, time_code, L"second-stage-bench", L"--mode crash --no-upload");
  const double handing = LogLineTime(log, "to a second stage.");
  const double started = LogLineTime(log, "Second stage of the crash reporter started");
  if (handing < 0 || started < 0) {
    std::fprintf(stderr, "run %d: no second stage in the reporter's log:\n%s\n", run, log.c_str());
    return -1;
  }
  return started - handing;
}

// A plain start of the reporter, to its first line; -1 when it did not write one.
double PlainStart(const std::wstring& reporter, const std::wstring& folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring line = QuoteArgument(reporter) + L" --folder_temp " + QuoteArgument(folder);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  SYSTEMTIME before;
  GetLocalTime(&before);
  if (!CreateProcessW(reporter.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "the reporter did not start (%lu)\n", GetLastError());
    return -1;
  }
  WaitForSingleObject(process.hProcess, kGuardMs);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const double started = LogLineTime(ReadAll(folder + L"\\bootstrappercrashhandler.log"), "Crash reporter ");
  return started < 0 ? -1 : started - DayMs(before);
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  const std::wstring reporter = Argument(count, arguments, L"--reporter", L"");
  const std::wstring work = Argument(count, arguments, L"--work", L"");
  const int runs = std::max(1, _wtoi(Argument(count, arguments, L"--runs", L"11").c_str()));
  if (reporter.empty() || work.empty()) {
    std::fprintf(stderr, "usage: second_stage_bench --reporter PATH --work FOLDER [--runs N]\n");
    return 2;
  }
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::wstring bin = pathtext::Parent(own);
  CreateDirectoryW(work.c_str(), nullptr);

  std::vector<double> staged, plain;
  for (int run = 1; run <= runs; ++run) {
    const double staged_ms = StagedStart(bin, reporter, work + L"\\run-" + std::to_wstring(run), run);
    const double plain_ms = PlainStart(reporter, work + L"\\plain-" + std::to_wstring(run));
    if (staged_ms < 0 || plain_ms < 0) return 1;
    staged.push_back(staged_ms);
    plain.push_back(plain_ms);
    std::printf("run %d: second stage %.0f ms, plain start %.0f ms\n", run, staged_ms, plain_ms);
    std::fflush(stdout);
  }
  const double staged_median = Median(staged);
  const double plain_median = Median(plain);
  std::printf("BENCH second_stage: hand-over ready to the second stage running|%.0f ms|%.0f ms (plain CreateProcessW "
              "of the reporter to its first line)|%.2f|<=%.1f\n",
              staged_median, plain_median, staged_median / plain_median, kTargetRatio);
  return 0;
}
