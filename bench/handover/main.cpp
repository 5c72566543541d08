// The crash hand-over: how long a launcher takes from its raised failure to the end of its process,
// with the real reporter beside it, against the 3 s pause that the hand-over holds by design.
//
// Method. The launcher has no timestamp of the moment it raises a failure, so the hand-over is the
// difference of two whole runs, each timed from CreateProcessW to the end of the process:
//   - a launcher refused at its install folder (under "Downloads", exit 11): configuration, crash
//     handler start, the refusal, then the filter, the hand-over to the reporter and its dump;
//   - a launcher without configuration, which fails before the crash filter exists: the same
//     process start and end with no hand-over.
// The baseline is a plain Sleep(3000) timed the same way in this process: the pause that the
// hand-over holds by design, so the ratio says how much the hand-over costs beyond its pause. The
// reporter's own log gives the time it spent on the dump, which the same pause must hold: a dump
// that outlasts the pause lengthens the hand-over by what it takes beyond it. The figures are the
// medians over the runs.
//
// Output: detail lines, then one "BENCH" line per figure (bench/README.md).
//   handover_bench [runs]      (default 3; run in a work folder: bench/handover/run.sh)
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootstrap_record.h"
#include "failure_codes.h"
#include "path_text.h"

namespace {

constexpr DWORD kPauseMs = 3000;             // the hand-over's inherent pause
constexpr double kTargetRatio = 3500.0 / 3000.0;  // the hand-over: at most a sixth beyond its pause
constexpr double kDumpTargetRatio = 1.0;  // the dump: within the pause, which then hides it
constexpr DWORD kRunGuardMs = 600000;        // a run that hangs ends the benchmark
constexpr DWORD kReporterGuardMs = 120000;   // the previous run's reporter may still prune

struct RunTime {
  double ms = 0;
  DWORD exit_code = 0;
};

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring text(path);
  return pathtext::Parent(text);
}

bool CopyBeside(const std::wstring& name, const std::wstring& folder) {
  return CopyFileW(pathtext::Join(ProgramFolder(), name).c_str(), pathtext::Join(folder, name).c_str(), FALSE) != 0;
}

bool WriteConfig(const std::wstring& folder) {
  BootstrapData record = {};
  record.size = kBootstrapDataSize;
  strcpy(record.service_name, "handover_bench");
  strcpy(record.project, "handover");
  strcpy(record.first_party_project, "handover_fp");
  record.first_party_platform = 2;  // steam
  record.engine_build = 2;          // release
  std::ofstream out(std::filesystem::path(folder + L"\\bootstrap.data.bin"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&record), sizeof record);
  return static_cast<bool>(out);
}

// Runs the launcher of `folder` with TMP and TEMP set to `tmp`; the time from the creation of
// the process to its end.
bool TimeLauncher(const std::wstring& folder, const std::wstring& tmp, RunTime* run) {
  SetEnvironmentVariableW(L"TMP", tmp.c_str());
  SetEnvironmentVariableW(L"TEMP", tmp.c_str());
  const std::wstring launcher = folder + L"\\bootstrapper.exe";
  std::wstring line = L"\"" + launcher + L"\" game.exe";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  LARGE_INTEGER began, ended;
  QueryPerformanceCounter(&began);
  if (!CreateProcessW(launcher.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &process)) {
    fprintf(stderr, "could not start %ls (%lu)\n", launcher.c_str(), GetLastError());
    return false;
  }
  const bool ended_in_time = WaitForSingleObject(process.hProcess, kRunGuardMs) == WAIT_OBJECT_0;
  QueryPerformanceCounter(&ended);
  if (!ended_in_time) TerminateProcess(process.hProcess, 1);
  GetExitCodeProcess(process.hProcess, &run->exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run->ms = Milliseconds(began, ended);
  if (!ended_in_time) fprintf(stderr, "%ls did not end within %lu ms\n", launcher.c_str(), kRunGuardMs);
  return ended_in_time;
}

// Waits until no reporter whose image lies under `folder` runs, so that runs do not overlap.
void WaitForReporters(const std::wstring& folder) {
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kReporterGuardMs; Sleep(100)) {
    bool running = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !running; more = Process32NextW(snapshot, &entry)) {
      if (_wcsicmp(entry.szExeFile, L"bootstrappercrashhandler.exe") != 0) continue;
      HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
      if (process == nullptr) continue;
      wchar_t image[MAX_PATH * 4] = {};
      DWORD length = MAX_PATH * 4;
      running = QueryFullProcessImageNameW(process, 0, image, &length) && _wcsnicmp(image, folder.c_str(), folder.size()) == 0;
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    if (!running) return;
  }
}

// Milliseconds of the day of a reporter log line ("YYYY-MM-DD HH:MM:SS.mmm ..."), or -1.
double LineTimeMs(const std::string& line) {
  unsigned hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  if (sscanf(line.c_str(), "%*4u-%*2u-%*2u %2u:%2u:%2u.%3u", &hours, &minutes, &seconds, &milliseconds) != 4) return -1;
  return ((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + milliseconds;
}

// The reporter's dump time of the one run in `tmp`, from its log: from the line that names the
// report folder to the line of the written dump. -1 when the log does not tell.
double DumpMs(const std::wstring& tmp) {
  std::error_code error;
  for (const auto& run : std::filesystem::directory_iterator(tmp + L"\\Korvalis\\bootstrapper", error)) {
    std::ifstream log(run.path() / L"bootstrappercrashhandler.log");
    double begun = -1;
    for (std::string line; std::getline(log, line);) {
      if (line.find("The report goes to") != std::string::npos) begun = LineTimeMs(line);
      if (line.find("Wrote the dump") != std::string::npos && begun >= 0) return LineTimeMs(line) - begun;
    }
  }
  return -1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int runs = argc > 1 ? _wtoi(argv[1]) : 3;
  if (runs < 1) {
    fprintf(stderr, "usage: handover_bench.exe [runs]\n");
    return 2;
  }
  wchar_t current[MAX_PATH * 4] = {};
  GetCurrentDirectoryW(MAX_PATH * 4, current);
  const std::wstring work = current;
  const std::wstring refused = work + L"\\Downloads\\Game";   // refused at its install folder
  const std::wstring unconfigured = work + L"\\unconfigured";  // fails before the crash filter
  std::error_code error;
  for (const std::wstring& folder : {refused, unconfigured}) {
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    if (!CopyBeside(L"bootstrapper.exe", folder) || !CopyBeside(L"bootstrappercrashhandler.exe", folder)) {
      fprintf(stderr, "could not install the launcher and its reporter in %ls\n", folder.c_str());
      return 1;
    }
  }
  if (!WriteConfig(refused)) {
    fprintf(stderr, "could not write the configuration\n");
    return 1;
  }

  std::vector<double> refused_ms, unconfigured_ms, dump_ms;
  DWORD unconfigured_exit = 0;
  for (int i = 0; i < runs; ++i) {
    const std::wstring tmp = work + L"\\tmp\\run" + std::to_wstring(i);
    std::filesystem::remove_all(tmp, error);
    std::filesystem::create_directories(tmp, error);
    RunTime run;
    if (!TimeLauncher(refused, tmp, &run)) return 1;
    if (run.exit_code != kFailureRefusedInstallFolder) {
      fprintf(stderr, "the refused launcher ended with 0x%08lX, not 11\n", run.exit_code);
      return 1;
    }
    refused_ms.push_back(run.ms);
    WaitForReporters(work);
    dump_ms.push_back(DumpMs(tmp));
    if (!TimeLauncher(unconfigured, tmp, &run)) return 1;
    unconfigured_ms.push_back(run.ms);
    unconfigured_exit = run.exit_code;
  }

  LARGE_INTEGER began, ended;
  QueryPerformanceCounter(&began);
  Sleep(kPauseMs);
  QueryPerformanceCounter(&ended);
  const double baseline = Milliseconds(began, ended);

  const double handover = Median(refused_ms) - Median(unconfigured_ms);
  const double dump = Median(dump_ms);
  printf("refused install folder (exit 11), start to end: %.1f ms (median of %d)\n", Median(refused_ms), runs);
  printf("missing configuration (exit 0x%08lX), start to end: %.1f ms (median of %d)\n", unconfigured_exit,
         Median(unconfigured_ms), runs);
  printf("dump in the reporter: %.1f ms (median of %d, from its log)\n", dump, runs);
  printf("Sleep(%lu): %.1f ms\n", kPauseMs, baseline);
  // Both against the same measured pause; no dump time in the log gives no ratio, a missed target.
  printf("BENCH handover: failure to process end, refused launcher|%.1f ms|%.1f ms (Sleep %lu)|%.3f|<=%.3f\n",
         handover, baseline, kPauseMs, handover / baseline, kTargetRatio);
  if (dump >= 0) {
    printf("BENCH handover: the reporter's dump, refused launcher|%.1f ms|%.1f ms (Sleep %lu)|%.3f|<=%.3f\n", dump,
           baseline, kPauseMs, dump / baseline, kDumpTargetRatio);
  } else {
    printf("BENCH handover: the reporter's dump, refused launcher|not in its log|%.1f ms (Sleep %lu)|-|<=%.3f\n",
           baseline, kPauseMs, kDumpTargetRatio);
  }
  return 0;
}
