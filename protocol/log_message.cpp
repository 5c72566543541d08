#include "log_message.h"

#include <cstdarg>
#include <cstdio>

#include "last_error.h"

namespace {

HANDLE log_file = INVALID_HANDLE_VALUE;  // where LogMessage writes; see SetLogSink

constexpr size_t kLineGrowth = 4096;  // the line buffer starts at and grows by this many bytes

// Written in place of a message whose formatting failed as a whole, so that no line lacks its end.
constexpr char kUnformattableMessage[] = "(this message could not be formatted)\n";

// Appends from several processes are not atomic everywhere (Wine loses lines under contention), so
// every launcher serialises its single write through this mutex. The wait is short and bounded: a
// stuck holder delays a line, it never blocks the launcher, and the line is written all the same.
constexpr wchar_t kLogWriteMutexName[] = L"Local\\bootstrapper-log-write";
constexpr DWORD kLogWriteWaitMs = 500;

void WriteLogLine(const char* line, DWORD length, DWORD& written) {
  static HANDLE write_mutex = CreateMutexW(nullptr, FALSE, kLogWriteMutexName);
  const DWORD wait = write_mutex != nullptr ? WaitForSingleObject(write_mutex, kLogWriteWaitMs) : WAIT_FAILED;
  // An abandoned mutex still serialises: its last holder ended, the lock is ours.
  const bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  if (!WriteFile(log_file, line, length, &written, nullptr)) written = 0;
  if (owned) ReleaseMutex(write_mutex);
}

}  // namespace

HANDLE SetLogSink(HANDLE file) {
  const HANDLE replaced = log_file;
  log_file = file;
  return replaced;
}

int LogMessage(const char* format, ...) {
  // Failure sites log first and read the thread's last error after: the line must not change it.
  const LastErrorKeeper keep_last_error;
  if (log_file == INVALID_HANDLE_VALUE) return 0;

  char date_text[128] = {};
  char time_text[128] = {};
  SYSTEMTIME now;
  GetLocalTime(&now);
  snprintf(date_text, sizeof date_text, "%02u/%02u/%02u", now.wMonth, now.wDay, now.wYear % 100u);
  snprintf(time_text, sizeof time_text, "%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);

  HANDLE heap = GetProcessHeap();
  for (size_t size = kLineGrowth;; size += kLineGrowth) {
    char* line = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
    if (line == nullptr) return 0;

    const int prefix_length =
        snprintf(line, size, "[%lu] %s %s: ", GetCurrentProcessId(), date_text, time_text);
    va_list arguments;
    va_start(arguments, format);
    int message_length = vsnprintf(line + prefix_length, size - prefix_length, format, arguments);
    va_end(arguments);
    if (message_length < 0) {
      message_length = snprintf(line + prefix_length, size - prefix_length, "%s", kUnformattableMessage);
    }

    const size_t length = static_cast<size_t>(prefix_length) + static_cast<size_t>(message_length);
    if (length >= size) {
      HeapFree(heap, 0, line);
      continue;
    }
    DWORD written = 0;
    WriteLogLine(line, static_cast<DWORD>(length), written);
    HeapFree(heap, 0, line);
    return static_cast<int>(written);
  }
}
