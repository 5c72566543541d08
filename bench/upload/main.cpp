// Crash delivery timed through the real reporter: crash_test_host (the library's side of the
// contract) crashes with a development build, its reporter writes the report, gives the mutex
// back and sends the report to the crash server named in the reporter's settings file.
//
// Method. The reporter's log stamps each line to the millisecond: the delivery time is the time
// from its line "Released the shared mutex to the host." to its line "The crash server answered"; the
// transfer alone from its line "Sending the report" (the body built and compressed) to the answer.
//
// Baseline (--baseline): the least a delivery must do, timed in a Windows program under the same
// Wine: its decision made durable (the report's manifest written to a new file, flushed and
// renamed over the old one), then the very body the server received posted again over a plain
// socket to the same server, to the end of its answer. run.sh runs it for each body in the same run.
//
// Output: one line "RUN <n> <delivery ms> <transfer ms>" per run, or with --baseline one line
// "BASE <record and post ms> <post ms>".
//   upload_bench --reporter PATH --work FOLDER [--runs N]
//   upload_bench --baseline --port N --body FILE --content-type TEXT --manifest FILE --scratch FOLDER
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "path_text.h"

namespace {

using bench::ReadAll;

std::wstring Argument(int count, wchar_t** arguments, const wchar_t* name, const wchar_t* fallback) {
  for (int i = 1; i + 1 < count; ++i) {
    if (std::wstring(arguments[i]) == name) return arguments[i + 1];
  }
  return fallback;
}

double Milliseconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The manifest written as a delivery records its decision: a new file, flushed, renamed over the old.
bool WriteRecord(const std::wstring& scratch, const std::string& manifest) {
  const std::wstring temporary = scratch + L"\\manifest.json.new";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, manifest.data(), static_cast<DWORD>(manifest.size()), &written, nullptr) &&
                  written == manifest.size() && FlushFileBuffers(file);
  CloseHandle(file);
  return ok && MoveFileExW(temporary.c_str(), (scratch + L"\\manifest.json").c_str(), MOVEFILE_REPLACE_EXISTING);
}

// `body` posted to 127.0.0.1:`port` over a plain socket; true once the whole answer, a 200, is read.
bool PostOverSocket(unsigned port, const std::string& content_type, const std::string& body) {
  SOCKET so = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (so == INVALID_SOCKET) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "POST /api/42/minidump/?sentry_key=baseline HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                        content_type + "\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  bool ok = connect(so, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (size_t at = 0; ok && at < request.size();) {
    const int sent = send(so, request.data() + at, static_cast<int>(request.size() - at), 0);
    ok = sent > 0;
    at += ok ? static_cast<size_t>(sent) : 0;
  }
  std::string answer;
  char buffer[4096];
  for (int got; ok && (got = recv(so, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  closesocket(so);
  return ok && answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

int RunBaseline(int count, wchar_t** arguments) {
  const unsigned port = static_cast<unsigned>(_wtoi(Argument(count, arguments, L"--port", L"0").c_str()));
  const std::string body = ReadAll(Argument(count, arguments, L"--body", L""));
  const std::string manifest = ReadAll(Argument(count, arguments, L"--manifest", L""));
  const std::wstring scratch = Argument(count, arguments, L"--scratch", L"");
  const std::wstring type = Argument(count, arguments, L"--content-type", L"");
  const std::string content_type(type.begin(), type.end());
  if (port == 0 || body.empty() || manifest.empty() || scratch.empty() || content_type.empty()) {
    std::fprintf(stderr, "usage: upload_bench --baseline --port N --body FILE --content-type TEXT --manifest FILE "
                         "--scratch FOLDER\n");
    return 2;
  }
  CreateDirectoryW(scratch.c_str(), nullptr);
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 1;
  const double start = Milliseconds();
  if (!WriteRecord(scratch, manifest)) {
    std::fprintf(stderr, "the baseline's record could not be written (%lu)\n", GetLastError());
    return 1;
  }
  const double posting = Milliseconds();
  if (!PostOverSocket(port, content_type, body)) {
    std::fprintf(stderr, "the baseline's post was not answered 200 (%d)\n", WSAGetLastError());
    return 1;
  }
  const double end = Milliseconds();
  std::printf("BASE %.3f %.3f\n", end - start, end - posting);
  return 0;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  for (int i = 1; i < count; ++i) {
    if (std::wstring(arguments[i]) == L"--baseline") return RunBaseline(count, arguments);
  }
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
    const std::wstring time_code = L"20240105-0708090" + std::to_wstring(10 + run);
    const std::string log = bench::RunCrashHost(bin, reporter, case_folder, time_code, L"upload-bench",
                                                L"--mode crash --build development");
    const double released = bench::LogLineTime(log, "Released the shared mutex to the host.");
    const double sending = bench::LogLineTime(log, "Sending the report [");
    const double answered = bench::LogLineTime(log, "The crash server answered 200");
    if (released < 0 || sending < 0 || answered < 0) {
      std::fprintf(stderr, "run %d: no delivery in the reporter's log:\n%s\n", run, log.c_str());
      return 1;
    }
    std::printf("RUN %d %.0f %.0f\n", run, answered - released, answered - sending);
    std::fflush(stdout);
  }
  return 0;
}
