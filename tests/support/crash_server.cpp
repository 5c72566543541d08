#include "crash_server.h"

#include <gtest/gtest.h>

#include "announce_file.h"
#include "process_start.h"
#include "report_json.h"
#include "test_files.h"
#include "unix_links.h"

#ifndef CRASH_SERVER_SCRIPT
#error "CRASH_SERVER_SCRIPT names crash_server.py"
#endif

namespace testfiles {
namespace {

// Guards against a server that never comes up; never a measure of speed.
constexpr DWORD kStartGuardMs = 30000;
constexpr DWORD kPollMs = 50;
// Debian's interpreter, which sees Debian's python3-multipart (the PATH's python3 may be another).
constexpr char kPython[] = "/usr/bin/python3";

using DosNameFunction = WCHAR*(CDECL*)(LPCSTR);

template <typename Function>
Function WineFunction(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

}  // namespace

std::wstring WindowsPath(const std::string& unix_path) {
  const auto function = WineFunction<DosNameFunction>("wine_get_dos_file_name");
  if (function == nullptr) return {};
  WCHAR* name = function(unix_path.c_str());
  if (name == nullptr) return {};
  std::wstring result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

CrashServer::CrashServer(const std::wstring& folder, const std::string& script, Mode mode, const std::string& stand_in)
    : folder_(folder) {
  CreateDirectoryW(folder_.c_str(), nullptr);
  std::wstring line = Quote(WindowsPath(kPython)) + L" " + Quote(Widen(CRASH_SERVER_SCRIPT)) + L" --out " +
                      Quote(Widen(UnixPath(folder_)));
  if (!script.empty()) {
    WriteAll(folder_ + L"\\script.json", script);
    line += L" --script " + Quote(Widen(UnixPath(folder_ + L"\\script.json")));
  }
  if (mode == Mode::kSelfSignedHttps) line += L" --self-signed";
  if (mode == Mode::kClosedPort) line += L" --closed-port";
  if (!stand_in.empty()) line += L" --server " + Widen(stand_in);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // Wine starts a Unix program as a process of its own and gives no handle to wait on: the server
  // tells its port through a file and ends when the stop file appears.
  if (!testfiles::StartProcess(nullptr, line, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "the crash server did not start: " << GetLastError();
    return;
  }
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  const std::wstring port_file = folder_ + L"\\port";
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kStartGuardMs; Sleep(kPollMs)) {
    const std::optional<unsigned long> port = announce::ReadAnnouncedNumber(port_file);
    if (port && *port > 0 && *port <= 65535) {
      port_ = static_cast<unsigned>(*port);
      break;
    }
  }
  if (port_ == 0) ADD_FAILURE() << "the crash server gave no port in " << Narrow(folder_);
  stop_on_end_ = mode != Mode::kClosedPort;
}

CrashServer::~CrashServer() {
  if (stop_on_end_) WriteAll(folder_ + L"\\stop", "");
}

std::wstring CrashServer::Url(const std::wstring& path) const {
  return L"http://127.0.0.1:" + std::to_wstring(port_) + path;
}

size_t CrashServer::RequestCount() const {
  size_t count = 0;
  while (Exists(folder_ + L"\\request-" + std::to_wstring(count + 1) + L"\\request.json")) ++count;
  return count;
}

std::vector<JsonValue> CrashServer::Requests() const {
  std::vector<JsonValue> requests;
  const size_t count = RequestCount();
  for (size_t number = 1; number <= count; ++number) {
    requests.push_back(ReadStrictJson(folder_ + L"\\request-" + std::to_wstring(number) + L"\\request.json"));
  }
  return requests;
}

std::string CrashServer::Part(size_t number, const std::string& field) const {
  return ReadAll(folder_ + L"\\request-" + std::to_wstring(number) + L"\\part-" + Widen(field));
}

}  // namespace testfiles
