#include "log/reporter_log.h"

#include <windows.h>

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "no_follow_file.h"

namespace {

HANDLE log_file = INVALID_HANDLE_VALUE;

// A message is formatted into this many characters first, and into a larger heap buffer only when
// it does not fit (a long path list); beyond the largest size it is cut.
constexpr size_t kFirstMessageCapacity = 1024;
constexpr size_t kLargestMessageCapacity = 65536;

HANDLE OpenAppending(const std::wstring& path) {
  // Shared for writing: every reporter of the same run appends to the same file. A link or a
  // second hard link at its name counts as the open failing.
  return nofollow::OpenFileNoFollow(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nofollow::Disposition::kOpenAlways);
}

std::wstring JoinName(std::wstring folder, const wchar_t* name) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder + name;
}

std::wstring FormatMessageText(const wchar_t* format, va_list arguments) {
  for (size_t capacity = kFirstMessageCapacity;; capacity *= 4) {
    std::vector<wchar_t> buffer(capacity, L'\0');
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (length >= 0) return std::wstring(buffer.data(), static_cast<size_t>(length));
    // A failure means either "too long" or "not convertible"; only the first is worth a retry.
    if (capacity >= kLargestMessageCapacity) {
      buffer.back() = L'\0';
      std::wstring cut(buffer.data());
      return cut.empty() ? std::wstring(L"(this message could not be formatted)") : cut + L" (cut)";
    }
  }
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], length, nullptr, nullptr);
  return utf8;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::wstring OpenReporterLog(const std::wstring& folder) {
  CloseReporterLog();
  if (!folder.empty()) {
    const std::wstring path = JoinName(folder, kReporterLogName);
    log_file = OpenAppending(path);
    if (log_file != INVALID_HANDLE_VALUE) return path;
  }
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  const std::wstring path = JoinName(temp, kReporterLogName);
  log_file = OpenAppending(path);
  return log_file != INVALID_HANDLE_VALUE ? path : std::wstring();
}

void CloseReporterLog() {
  if (log_file != INVALID_HANDLE_VALUE) CloseHandle(log_file);
  log_file = INVALID_HANDLE_VALUE;
}

void ReporterLog(const wchar_t* format, ...) {
  if (log_file == INVALID_HANDLE_VALUE) return;

  va_list arguments;
  va_start(arguments, format);
  std::wstring message = FormatMessageText(format, arguments);
  va_end(arguments);

  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  for (wchar_t& c : message) {
    if (c == L'\n' || c == L'\r') c = L' ';
  }

  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t prefix[64] = {};
  std::swprintf(prefix, 64, L"%04u-%02u-%02u %02u:%02u:%02u.%03u [pid %lu] ", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, GetCurrentProcessId());

  // One write per line, so that lines of several reporters never interleave.
  const std::string line = ToUtf8(prefix + message + L"\n");
  DWORD written = 0;
  WriteFile(log_file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
