#include "unix_links.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <vector>

#include "announce_file.h"
#include "quote_argument.h"
#include "test_files.h"

namespace testfiles {
namespace {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string UnixPath(const std::wstring& windows_path) {
  // Wine's own export; absent on Windows, where these tests do not run.
  using ToUnix = char* (*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* unix_path = to_unix(windows_path.c_str());
  if (unix_path == nullptr) return {};
  std::string result(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

bool RunUnixShell(const std::string& command) {
  // A Unix process started by Wine gives no handle to wait on: it leaves a marker file when done.
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring marker = std::wstring(temp) + L"unix-shell-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L".done";
  DeleteFileW(marker.c_str());
  const std::string unix_marker = UnixPath(marker);
  if (unix_marker.empty()) return false;
  // The marker is renamed into place whole, like every announcement (announce_file.h).
  const std::string staged = ShellQuote(unix_marker + ".new");
  const std::string script = "if (" + command + "); then echo ok; else echo failed; fi > " + staged + " && mv -f " +
                             staged + " " + ShellQuote(unix_marker);
  // Wine splits the line into the Unix argv by the Windows rules.
  std::wstring line = L"/bin/sh -c " + QuoteArgument(Widen(script));
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(L"Z:\\bin\\sh", buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    const std::optional<std::string> result = announce::ReadAnnouncement(marker);
    if (result) {
      DeleteFileW(marker.c_str());
      return *result == "ok";
    }
    Sleep(10);
  }
  return false;
}

bool MakeUnixLink(const std::wstring& target, const std::wstring& link) {
  const std::string unix_target = UnixPath(target);
  const std::string unix_link = UnixPath(link);
  if (unix_target.empty() || unix_link.empty()) return false;
  const std::string staged = unix_link + ".new-link";
  return RunUnixShell("ln -sfn " + ShellQuote(unix_target) + " " + ShellQuote(staged) + " && mv -Tf " +
                      ShellQuote(staged) + " " + ShellQuote(unix_link));
}

bool SwapFolderForLink(const std::wstring& folder, const std::wstring& moved_to, const std::wstring& target) {
  const std::string unix_folder = UnixPath(folder);
  const std::string unix_moved = UnixPath(moved_to);
  const std::string unix_target = UnixPath(target);
  if (unix_folder.empty() || unix_moved.empty() || unix_target.empty()) return false;
  return RunUnixShell("mv -T " + ShellQuote(unix_folder) + " " + ShellQuote(unix_moved) + " && ln -s " +
                      ShellQuote(unix_target) + " " + ShellQuote(unix_folder));
}

std::wstring FreshFolderWithLinks(const std::wstring& suffix) {
  // The host's shell first: it removes links as links, where a removal from here would follow them
  // into whatever an earlier run's links pointed at.
  const std::string unix_folder = UnixPath(TestFolderPath(suffix));
  if (!unix_folder.empty()) RunUnixShell("rm -rf " + ShellQuote(unix_folder));
  return FreshFolder(suffix);
}

}  // namespace testfiles
