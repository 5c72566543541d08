// The launcher's start latency: the time from the launcher's process creation to the game's first
// instruction, less the two steps whose cost is the files' and the driver's own (hashing the game
// and the driver, and restarting the driver service), each measured in the same run. What is left
// is the launcher's own start: its process, configuration, crash reporting set-up, checks and
// launch. It is held against the floors below and shown against the game started directly.
//
// Method. latency_game.exe reads the performance counter at its entry point, before any runtime
// start-up, and leaves it in a file; this program reads the counter just before CreateProcessW.
// Each round: the service is brought to running (not timed); its stop and start through the
// launcher's own calls are timed; both files are hashed with the launcher's HashFile; the game is
// started directly; then the launcher starts it, from a running service as the timed restart did.
// Two relay runs give the floors the ratio is read against. A relay (latency_game.exe starting
// itself once more) is the least any launcher can take: one process start before the game's own,
// already about twice the game's start alone. A shell relay first asks the shell for the local
// application-data folder, which the launcher's crash reporting must have before the game starts
// (the crash report folder goes on the reporter's command line); under Wine that loads shell32 and
// with it user32 and gdi32, whose font system starts in every process that loads them. The target
// holds the launcher's own start against that floor.
// The figures are medians over the rounds.
//   start_latency_bench <install folder> <driver path> <service name> [rounds]   (see run.sh)
// Besides its own lines it prints the figures as "BENCH ..." lines for scripts/bench (bench/README.md).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap_data.h"
#include "digests.h"
#include "driver_service.h"

namespace {

constexpr DWORD kRunGuardMs = 120000;     // a run that hangs ends the benchmark
constexpr double kTargetRatio = 1.5;

double Milliseconds(LONGLONG from, LONGLONG to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(to - from) / static_cast<double>(frequency.QuadPart);
}

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Starts `command_line` in `folder` and waits for its end; the milliseconds from just before the
// process creation to the game's first instruction, as the game left it in `out`. -1 on failure.
double TimeToGame(const std::wstring& program, std::wstring command_line, const std::wstring& folder,
                  const std::wstring& out) {
  DeleteFileW(out.c_str());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const LONGLONG began = Now();
  if (!CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &process)) {
    fprintf(stderr, "could not start %ls (%lu)\n", program.c_str(), GetLastError());
    return -1;
  }
  const bool ended = WaitForSingleObject(process.hProcess, kRunGuardMs) == WAIT_OBJECT_0;
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  if (!ended) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!ended || exit_code != 0) {
    fprintf(stderr, "%ls %s (exit 0x%08lX)\n", program.c_str(), ended ? "failed" : "hung", exit_code);
    return -1;
  }
  LARGE_INTEGER reached = {};
  HANDLE file = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD read = 0;
  const bool got = file != INVALID_HANDLE_VALUE && ReadFile(file, &reached, sizeof reached, &read, nullptr) &&
                   read == sizeof reached;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!got) {
    fprintf(stderr, "the game left no time in %ls\n", out.c_str());
    return -1;
  }
  return Milliseconds(began, reached.QuadPart);
}

bool WaitUntilRunning() {
  for (int i = 0; i < 1000; ++i) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(driver_service_handle, &status)) return false;
    if (status.dwCurrentState == SERVICE_RUNNING) return true;
    if (status.dwCurrentState == SERVICE_STOPPED) StartServiceW(driver_service_handle, 0, nullptr);
    Sleep(10);
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: start_latency_bench <install folder> <driver path> <service name> [rounds]\n");
    return 2;
  }
  const std::wstring install = argv[1];
  const std::wstring driver = argv[2];
  char service[sizeof bootstrap_data.service_name] = {};
  WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, service, sizeof service - 1, nullptr, nullptr);
  const int rounds = argc > 4 ? _wtoi(argv[4]) : 11;  // enough for a steady median
  const std::wstring game = install + L"\\latency_game.exe";
  const std::wstring launcher = install + L"\\bootstrapper.exe";
  wchar_t current[MAX_PATH * 4] = {};
  GetCurrentDirectoryW(MAX_PATH * 4, current);
  const std::wstring out = std::wstring(current) + L"\\first_instruction.bin";
  SetEnvironmentVariableW(L"LATENCY_GAME_OUT", out.c_str());  // the launcher passes it on to the game

  strcpy(bootstrap_data.service_name, service);
  if (OpenDriverService() != 0) {
    fprintf(stderr, "could not open the service %s\n", service);
    return 1;
  }
  // The first runs of each program stay out of the figures (the system's first loads).
  if (TimeToGame(game, L"\"" + game + L"\"", install, out) < 0 ||
      TimeToGame(launcher, L"\"" + launcher + L"\" latency_game.exe", install, out) < 0) {
    return 1;
  }

  std::vector<double> direct, through_launcher, hashing, restart, relayed, shell_relayed;
  for (int round = 0; round < rounds; ++round) {
    if (!WaitUntilRunning()) {
      fprintf(stderr, "the service did not run\n");
      return 1;
    }
    LONGLONG began = Now();
    if (StopDriverServiceUntilStopped() != 0 || StartDriverService() != 0) {
      fprintf(stderr, "the service did not restart\n");
      return 1;
    }
    restart.push_back(Milliseconds(began, Now()));
    uint8_t digest[kDigestSize];
    began = Now();
    if (HashFile(driver.c_str(), digest) != 0 || HashFile(game.c_str(), digest) != 0) {
      fprintf(stderr, "could not hash the files\n");
      return 1;
    }
    hashing.push_back(Milliseconds(began, Now()));
    const double alone = TimeToGame(game, L"\"" + game + L"\"", install, out);
    const double relay = TimeToGame(game, L"\"" + game + L"\" --relay", install, out);
    const double shell_relay = TimeToGame(game, L"\"" + game + L"\" --relay-shell", install, out);
    if (!WaitUntilRunning()) return 1;
    const double launched = TimeToGame(launcher, L"\"" + launcher + L"\" latency_game.exe", install, out);
    if (alone < 0 || launched < 0 || relay < 0 || shell_relay < 0) return 1;
    relayed.push_back(relay);
    shell_relayed.push_back(shell_relay);
    direct.push_back(alone);
    through_launcher.push_back(launched);
  }
  CloseDriverServiceHandles();

  const double launched = Median(through_launcher), alone = Median(direct);
  const double hash_ms = Median(hashing), restart_ms = Median(restart);
  const double own = launched - hash_ms - restart_ms;
  const double relay = Median(relayed), shell_relay = Median(shell_relayed);
  const auto ratio = [](double value, double baseline) { return baseline > 0 ? value / baseline : 0.0; };
  printf("launcher start to the game's first instruction: %.1f ms (median of %d)\n", launched, rounds);
  printf("  of which hashing the game and the driver: %.1f ms, restarting the service: %.1f ms\n", hash_ms, restart_ms);
  printf("the game started directly, to its first instruction: %.1f ms\n", alone);
  printf("the game started by a program that does nothing else (the floor of any launcher): %.1f ms\n", relay);
  printf("the game started by a program that first asks the shell for the local application data: %.1f ms\n",
         shell_relay);
  printf("BENCH start latency: launcher start to the game's first instruction, less hashing and service restart|"
         "%.1f ms|%.1f ms (a program that asks the shell for the local application data, then starts the game)|"
         "%.2f|<=%.1f\n",
         own, shell_relay, ratio(own, shell_relay), kTargetRatio);
  printf("BENCH start latency: the same against the game started directly|%.1f ms|%.1f ms|%.2f|-\n", own, alone,
         ratio(own, alone));
  printf("BENCH start latency: a program that only starts the game, to its first instruction|%.1f ms|%.1f ms (the game "
         "started directly)|%.2f|-\n",
         relay, alone, ratio(relay, alone));
  printf("BENCH start latency: a program that asks the shell for the local application data, then starts the game|"
         "%.1f ms|%.1f ms (the game started directly)|%.2f|-\n",
         shell_relay, alone, ratio(shell_relay, alone));
  return 0;
}
