#include "log_message.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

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

// A wide text as the log's 8-bit text: a character up to U+00FF is its one byte, as narrow
// formatting without a locale converts it; any other is written "<U+XXXX>" (a surrogate pair as one
// code point, at least four hex digits). No Windows path holds '<' or '>', so a path with such a
// character stays readable and the rest of the line, its error number too, is never lost.
void AppendWideText(std::string& out, const wchar_t* text, long precision) {
  if (text == nullptr) text = L"(null)";
  const size_t limit = precision < 0 ? std::string::npos : static_cast<size_t>(precision);
  const size_t start = out.size();
  for (size_t i = 0; text[i] != L'\0'; ++i) {
    unsigned long code = static_cast<unsigned long>(text[i]) & 0xFFFFu;
    if (code <= 0xFFu) {
      if (out.size() - start + 1 > limit) break;
      out += static_cast<char>(code);
      continue;
    }
    const unsigned long next = static_cast<unsigned long>(text[i + 1]) & 0xFFFFu;
    const bool pair = code >= 0xD800u && code <= 0xDBFFu && next >= 0xDC00u && next <= 0xDFFFu;
    if (pair) code = 0x10000u + ((code - 0xD800u) << 10) + (next - 0xDC00u);
    char escaped[16];
    const int length = snprintf(escaped, sizeof escaped, "<U+%04lX>", code);
    if (out.size() - start + static_cast<size_t>(length) > limit) break;
    out.append(escaped, static_cast<size_t>(length));
    if (pair) ++i;
  }
}

// Formats `format` conversion by conversion: each conversion but a wide text goes through the C
// library with its own flags, width and precision, so ordinary lines come out as the library
// writes them, and a wide text through AppendWideText. False, with `out` undefined, for a format
// this walker does not know ('*' widths, "%n", unknown letters); the caller then formats the whole
// message at once.
bool FormatMessageText(std::string& out, const char* format, va_list arguments) {
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* const directive_start = p++;
    while (*p != '\0' && strchr("-+ #0", *p) != nullptr) ++p;
    long width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    long precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
    }
    std::string length;
    while (*p != '\0' && strchr("hlLzjt", *p) != nullptr) length += *p++;
    const char conversion = *p;
    if (conversion == '\0') return false;
    ++p;
    const std::string directive(directive_start, p);
    char piece[512];
    int written = 0;
    switch (conversion) {
      case '%':
        out += '%';
        continue;
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        if (length == "ll" || length == "j") {
          written = snprintf(piece, sizeof piece, directive.c_str(), va_arg(arguments, long long));
        } else if (length == "l") {
          written = snprintf(piece, sizeof piece, directive.c_str(), va_arg(arguments, long));
        } else if (length == "z" || length == "t") {
          written = snprintf(piece, sizeof piece, directive.c_str(), va_arg(arguments, size_t));
        } else if (length.empty() || length == "h" || length == "hh") {
          written = snprintf(piece, sizeof piece, directive.c_str(), va_arg(arguments, int));
        } else {
          return false;
        }
        break;
      }
      case 'c':
        if (!length.empty()) return false;
        written = snprintf(piece, sizeof piece, directive.c_str(), va_arg(arguments, int));
        break;
      case 'p':
        written = snprintf(piece, sizeof piece, directive.c_str(), va_arg(arguments, void*));
        break;
      case 's': {
        if (length == "l") {
          std::string text;
          AppendWideText(text, va_arg(arguments, const wchar_t*), precision);
          const bool left = directive.find('-') != std::string::npos;
          const size_t pad = static_cast<size_t>(width) > text.size() ? static_cast<size_t>(width) - text.size() : 0;
          if (!left) out.append(pad, ' ');
          out += text;
          if (left) out.append(pad, ' ');
          continue;
        }
        if (!length.empty() && length != "h") return false;
        // A narrow text of any length: formatted into a buffer of its own size.
        const char* text = va_arg(arguments, const char*);
        const int needed = snprintf(nullptr, 0, directive.c_str(), text);
        if (needed < 0) return false;
        std::string formatted(static_cast<size_t>(needed) + 1, '\0');
        snprintf(&formatted[0], formatted.size(), directive.c_str(), text);
        out.append(formatted.data(), static_cast<size_t>(needed));
        continue;
      }
      default:
        return false;
    }
    if (written < 0 || static_cast<size_t>(written) >= sizeof piece) return false;
    out.append(piece, static_cast<size_t>(written));
  }
  return true;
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

  std::string message;
  va_list walk_arguments;
  va_start(walk_arguments, format);
  bool walked = false;
  try {
    walked = FormatMessageText(message, format, walk_arguments);
  } catch (...) {
    va_end(walk_arguments);
    return 0;  // no memory for the line: it is dropped
  }
  va_end(walk_arguments);

  HANDLE heap = GetProcessHeap();
  for (size_t size = kLineGrowth;; size += kLineGrowth) {
    char* line = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
    if (line == nullptr) return 0;

    const int prefix_length =
        snprintf(line, size, "[%lu] %s %s: ", GetCurrentProcessId(), date_text, time_text);
    int message_length = -1;
    if (walked) {
      message_length = static_cast<int>(message.size());
      if (message.size() < size - prefix_length) memcpy(line + prefix_length, message.data(), message.size());
    } else {
      va_list arguments;
      va_start(arguments, format);
      message_length = vsnprintf(line + prefix_length, size - prefix_length, format, arguments);
      va_end(arguments);
    }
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
