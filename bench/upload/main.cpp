// Crash delivery timed through the real reporter: crash_test_host (the library's side of the
// contract) crashes with a development build, its reporter writes the report, gives the mutex
// back and sends the report to the crash server named in the reporter's settings file.
//
// Method. The reporter's log stamps each line to the millisecond: the delivery time is the time
// from its line "Released the shared mutex to the host." to its line "The crash server answered"; the
// transfer alone from its line "Sending the report" (the body built and compressed) to the answer.
// run.sh posts the very bodies the server received again with a plain Python client, to the same
// server in the same run, as the baseline.
//
// Output: one line "RUN <n> <delivery ms> <transfer ms>" per run.
//   upload_bench --reporter PATH --work FOLDER [--runs N]
#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "path_text.h"

namespace {

constexpr DWORD kGuardMs = 300000;  // a run that hangs ends the benchmark
constexpr DWORD kPollMs = 20;

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

std::string ReadAll(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// Milliseconds since midnight of the log line holding `marker` ("YYYY-MM-DD HH:MM:SS.mmm ..."), or -1.
double LineTime(const std::string& log, const char* marker) {
  const size_t at = log.find(marker);
  if (at == std::string::npos) return -1;
  const size_t start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 23);
  unsigned year, month, day, hour, minute, second, milli;
  if (std::sscanf(line.c_str(), "%u-%u-%u %u:%u:%u.%u", &year, &month, &day, &hour, &minute, &second, &milli) != 7) {
    return -1;
  }
  return ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + milli;
}

std::wstring Argument(int count, wchar_t** arguments, const wchar_t* name, const wchar_t* fallback) {
  for (int i = 1; i + 1 < count; ++i) {
    if (std::wstring(arguments[i]) == name) return arguments[i + 1];
  }
  return fallback;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  const std::wstring reporter = Argument(count, arguments, L"--reporter", L"");
  const std::wstring work = Argument(count, arguments, L"--work", L"");
  const int runs = std::max(1, _wtoi(Argument(count, arguments, L"--runs", L"5").c_str()));
  if (reporter.empty() || work.empty()) {
    std::fprintf(stderr, "usage: upload_bench --reporter PATH --work FOLDER [--runs N]\n");
    return 2;
  }
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::wstring bin = pathtext::Parent(own);
  CreateDirectoryW(work.c_str(), nullptr);

  for (int run = 1; run <= runs; ++run) {
    const std::wstring case_folder = work + L"\\run-" + std::to_wstring(run);
    CreateDirectoryW(case_folder.c_str(), nullptr);
    const std::wstring time_code = L"20240105-0708090" + std::to_wstring(10 + run);
    const std::wstring go_name = L"upload-bench-go-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(run);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, go_name.c_str());
    std::wstring line = Quote(bin + L"\\crash_test_host.exe") + L" --reporter " + Quote(reporter) + L" --case " +
                        Quote(case_folder) + L" --time-code " + time_code + L" --mutex " +
                        Quote(L"namedMutex-" + go_name) + L" --go " + Quote(go_name) +
                        L" --mode crash --build development --report-folder " + Quote(case_folder + L"\\crash_reports");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION host = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &host)) {
      std::fprintf(stderr, "the host did not start (%lu)\n", GetLastError());
      return 1;
    }
    CloseHandle(host.hThread);
    const std::wstring pid_path = case_folder + L"\\reporter.pid";
    const std::wstring log_path = case_folder + L"\\temp\\" + time_code + L"\\bootstrappercrashhandler.log";
    HANDLE reporter_process = nullptr;
    for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kGuardMs; Sleep(kPollMs)) {
      if (reporter_process == nullptr && !ReadAll(pid_path).empty()) {
        reporter_process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(ReadAll(pid_path)));
      }
      if (ReadAll(log_path).find("Watching the host") != std::string::npos) break;
      if (WaitForSingleObject(host.hProcess, 0) == WAIT_OBJECT_0) break;
    }
    SetEvent(go);
    WaitForSingleObject(host.hProcess, kGuardMs);
    if (reporter_process != nullptr) WaitForSingleObject(reporter_process, kGuardMs);
    CloseHandle(host.hProcess);
    if (reporter_process != nullptr) CloseHandle(reporter_process);
    CloseHandle(go);

    const std::string log = ReadAll(log_path);
    const double released = LineTime(log, "Released the shared mutex to the host.");
    const double sending = LineTime(log, "Sending the report [");
    const double answered = LineTime(log, "The crash server answered 200");
    if (released < 0 || sending < 0 || answered < 0) {
      std::fprintf(stderr, "run %d: no delivery in the reporter's log:\n%s\n", run, log.c_str());
      return 1;
    }
    std::printf("RUN %d %.0f %.0f\n", run, answered - released, answered - sending);
    std::fflush(stdout);
  }
  return 0;
}
