#include "crash_filter.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "bootstrap_data.h"
#include "crash_handler.h"
#include "failure.h"
#include "no_follow_file.h"
#include "thread_description.h"

namespace {

constexpr size_t kSummaryPathCapacity = 260;  // wide characters, as the library's paths
wchar_t summary_path[kSummaryPathCapacity];

// Set by the first thread that enters the filter; any later one waits for the process to end.
volatile LONG filter_entered = 0;
// The thread that runs the crash path and the code it ends the process with, set before any step
// that could fault again on that thread.
volatile DWORD filter_thread_id = 0;
volatile DWORD first_exception_code = 0;

// A text field as a JSON string: bounded by its field, converted to UTF-8, with the quotation mark,
// the backslash and control characters escaped, so that the summary is always valid JSON.
void WriteJsonText(FILE* stream, const char* text, size_t field_width) {
  char utf8[kFieldUtf8Capacity];
  const size_t length = RecordTextToUtf8(text, field_width, CP_ACP, utf8, sizeof utf8);
  fputc('"', stream);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '"' || c == '\\') {
      fputc('\\', stream);
      fputc(c, stream);
    } else if (c < 0x20) {
      fprintf(stream, "\\u%04x", c);
    } else {
      fputc(c, stream);
    }
  }
  fputc('"', stream);
}

// The summary's stream, made through the run folder's held handle without following a link at its
// name (a link or a second hard link counts as the open failing); emptied only once the file is
// known to be itself. Null on failure.
FILE* OpenSummaryStream() {
  const HANDLE file = OpenTempFile("info.json", GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
  if (descriptor == -1) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _fdopen(descriptor, "wt");
  if (stream == nullptr) _close(descriptor);
  return stream;
}

DWORD WINAPI ThreadStart(void* procedure) {
  reinterpret_cast<void (*)()>(procedure)();
  return 0;
}

}  // namespace

void NameLauncherThread(const wchar_t* name) {
  const HRESULT named = threadname::NameCurrentThread(name);
  // Not logged where the system keeps no thread names (Windows before 10 1607): nothing failed.
  if (FAILED(named) && named != HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) {
    char line[96];
    std::snprintf(line, sizeof line, "SetThreadDescription failed (0x%08lX).\n", static_cast<unsigned long>(named));
    OutputDebugStringA(line);
  }
}

size_t RecordTextToUtf8(const char* text, size_t field_width, UINT code_page, char* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t length = 0;
  while (length < field_width && text[length] != '\0') ++length;
  bool ascii = true;
  for (size_t i = 0; i < length; ++i) ascii = ascii && static_cast<unsigned char>(text[i]) < 0x80;
  size_t written = 0;
  if (ascii) {
    written = length < capacity - 1 ? length : capacity - 1;
    memcpy(out, text, written);
  } else {
    wchar_t wide[kRecordTextWidthLimit] = {};
    const int wide_length =
        length <= kRecordTextWidthLimit
            ? MultiByteToWideChar(code_page, 0, text, static_cast<int>(length), wide, static_cast<int>(kRecordTextWidthLimit))
            : 0;
    const int utf8_length = wide_length > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, out,
                                                                  static_cast<int>(capacity - 1), nullptr, nullptr)
                                            : 0;
    if (utf8_length > 0) {
      written = static_cast<size_t>(utf8_length);
    } else {
      // No conversion from that code page: each byte as the character of that number (Latin-1).
      for (size_t i = 0; i < length && written + 2 < capacity; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
          out[written++] = static_cast<char>(c);
        } else {
          out[written++] = static_cast<char>(0xC0 | (c >> 6));
          out[written++] = static_cast<char>(0x80 | (c & 0x3F));
        }
      }
    }
  }
  out[written] = '\0';
  return written;
}

void DigestToHex(const uint8_t* digest, char* text) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < kDigestSize; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  text[2 * kDigestSize] = '\0';
}

void WriteCrashSummary(FILE* stream, uint32_t exception_code) {
  const BootstrapData& data = bootstrap_data;
  char hex[2 * kDigestSize + 1] = {};
  fputs("{\"project\": ", stream);
  WriteJsonText(stream, data.project, sizeof data.project);
  fputs(",\"platform\": \"pc\",\"changelist\": 1", stream);
  fprintf(stream, ",\"exception_code\": %d", static_cast<int32_t>(exception_code));
  fprintf(stream, ",\"win32_error\": %d", static_cast<int32_t>(win32_error));
  fprintf(stream, ",\"first_party_platform\": %d", data.first_party_platform);
  // Both slots of each kind, whatever the counts say: the configured digests, not computed ones.
  const struct {
    const char* key;
    const uint8_t* digest;
  } digests[] = {{"driver_digest_1", data.driver_digests[0]},
                 {"driver_digest_2", data.driver_digests[1]},
                 {"game_digest_1", data.game_digests[0]},
                 {"game_digest_2", data.game_digests[1]}};
  for (const auto& entry : digests) {
    DigestToHex(entry.digest, hex);
    fprintf(stream, ",\"%s\": \"%s\"", entry.key, hex);
  }
  fputs(",\"service_name\": ", stream);
  WriteJsonText(stream, data.service_name, sizeof data.service_name);
  fputc('}', stream);
}

namespace {

// The crash path, on the crashing thread or on the overflow thread for it: never returns.
void RunCrashPath(EXCEPTION_POINTERS* pointers, DWORD crashed_thread_id) {
  const uint32_t exception_code = pointers->ExceptionRecord->ExceptionCode;
  CrashHandlerCrashFile summary_file;
  summary_file.priority = CrashHandlerPriority::Mandatory;
  summary_file.archive_target = CrashHandlerArchiveTarget::AllDumps;

  // A path cut at 260 characters is used in its cut form.
  BuildTempFilePath(summary_path, kSummaryPathCapacity, "info.json");
  if (FILE* stream = OpenSummaryStream()) {
    WriteCrashSummary(stream, exception_code);
    fclose(stream);
    wcsncpy(summary_file.fullpath, summary_path, sizeof summary_file.fullpath / sizeof(wchar_t) - 1);
    strcpy(summary_file.zipname, "info.json");
    CrashHandler_AddCrashFile(&summary_file);
  }

  CrashHandler_GameCrashed(pointers, crashed_thread_id);
  CrashHandler_SignalCrash();
  CrashHandler_Shutdown();
  // The process's own exit routines (the log's close among them) do not run on this path.
  TerminateProcess(GetCurrentProcess(), exception_code);
}

// A thread that overflowed its stack has only what its guarantee kept (Wine keeps about 2 KB
// whatever the guarantee), too little for the crash path; this thread, started up front, runs the
// path for it on a stack of its own.
struct OverflowRunner {
  HANDLE go = nullptr;
  EXCEPTION_POINTERS* volatile pointers = nullptr;
  volatile DWORD crashed_thread_id = 0;
  volatile DWORD thread_id = 0;
};
OverflowRunner overflow_runner;

DWORD WINAPI OverflowRunnerMain(void*) {
  NameLauncherThread(kOverflowRunnerThreadName);
  WaitForSingleObject(overflow_runner.go, INFINITE);
  RunCrashPath(overflow_runner.pointers, overflow_runner.crashed_thread_id);
  return 0;
}

}  // namespace

bool StartStackOverflowRunner() {
  overflow_runner.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overflow_runner.go == nullptr) return false;
  DWORD thread_id = 0;
  const HANDLE thread = CreateThread(nullptr, 0, OverflowRunnerMain, nullptr, 0, &thread_id);
  if (thread == nullptr) {
    CloseHandle(overflow_runner.go);
    overflow_runner.go = nullptr;
    return false;
  }
  overflow_runner.thread_id = thread_id;
  CloseHandle(thread);
  return true;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  if (InterlockedCompareExchange(&filter_entered, 1, 0) != 0) {
    // A fault inside the crash path itself: nobody else would end the process, so it ends here,
    // with the code of the crash that the path was serving.
    if (GetCurrentThreadId() == filter_thread_id) TerminateProcess(GetCurrentProcess(), first_exception_code);
    // Another thread runs the crash path and will end the process: wait for that end.
    for (;;) Sleep(INFINITE);
  }
  first_exception_code = pointers->ExceptionRecord->ExceptionCode;
  // Nothing but these few calls on what an overflow left of the stack: the runner does the rest.
  if (first_exception_code == EXCEPTION_STACK_OVERFLOW && overflow_runner.go != nullptr) {
    filter_thread_id = overflow_runner.thread_id;
    overflow_runner.pointers = pointers;
    overflow_runner.crashed_thread_id = GetCurrentThreadId();
    SetEvent(overflow_runner.go);
    for (;;) Sleep(INFINITE);
  }
  filter_thread_id = GetCurrentThreadId();
  RunCrashPath(pointers, GetCurrentThreadId());
  return EXCEPTION_EXECUTE_HANDLER;
}

bool KeepStackForTheCrashPath() {
  ULONG size = kCrashPathStackBytes;
  return SetThreadStackGuarantee(&size) != FALSE;
}

void LogToDebugger(uint8_t, const char* text) {
  OutputDebugStringA(text);
  OutputDebugStringA("\n");
}

bool StartThread(void (*procedure)()) {
  HANDLE thread = CreateThread(nullptr, 0, ThreadStart, reinterpret_cast<void*>(procedure), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);  // the library keeps no handle of its thread; neither does the launcher
  return true;
}

void OnThreadExit() {}
