// Leaks of the resident launcher: its handle count and private bytes over 60 watch passes while a
// marked game runs beside it, against the same figures taken after the first pass. Each figure is
// printed as "BENCH name|figure|baseline|ratio|target"; flat is a ratio of 1.
//   leak_bench      (sample_game.exe must lie beside it)
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

#include "instance_watch.h"
#include "launch_token.h"

namespace {

constexpr int kPasses = 60;  // the watch's passes over two minutes of a real run
constexpr DWORD kGameRunMs = 600000;  // longer than the bench; the game is ended at its end

DWORD HandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

double PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
  return static_cast<double>(counters.PrivateUsage);
}

void PrintBench(const char* name, double figure, double baseline, const char* target) {
  printf("BENCH %s|%.0f|%.0f|%.3f|%s\n", name, figure, baseline, baseline > 0 ? figure / baseline : 0.0, target);
  // Wine 8 answers both queries with 0: there the line says nothing about leaks.
  if (baseline == 0 && figure == 0) printf("note: %s is not reported by this system\n", name);
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4 - 1);
  std::wstring game = self;
  game = game.substr(0, game.find_last_of(L'\\')) + L"\\sample_game.exe";
  std::wstring line = L"\"" + game + L"\" --run-ms " + std::to_wstring(kGameRunMs) + L" " + kLaunchToken;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(game.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    fprintf(stderr, "could not start %ls (%lu)\n", game.c_str(), GetLastError());
    return 1;
  }
  CloseHandle(info.hThread);
  Sleep(1000);  // the game has started

  // The first pass pays the first-use costs; the baseline is taken after it.
  if (!RunWatchPass()) fprintf(stderr, "the watch does not see the marked game\n");
  const double handles_before = HandleCount();
  const double private_before = PrivateBytes();
  int marked = 0;
  for (int i = 0; i < kPasses; ++i) marked += RunWatchPass() ? 1 : 0;
  const double handles_after = HandleCount();
  const double private_after = PrivateBytes();

  TerminateProcess(info.hProcess, 0);
  CloseHandle(info.hProcess);
  printf("Watch passes with the marked game seen: %d of %d\n", marked, kPasses);
  PrintBench("watch_handle_count_after_60_passes", handles_after, handles_before, "1.000");
  PrintBench("watch_private_bytes_after_60_passes", private_after, private_before, "1.000");
  return marked == kPasses ? 0 : 1;
}
