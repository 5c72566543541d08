// The launcher's unhandled-exception filter, its crash summary "info.json", and the three
// callbacks that the launcher hands to the crash handler library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>

// The process-wide unhandled-exception filter: writes info.json, hands the crash to the crash
// handler library, waits for the hand-over and ends the process with the exception code.
// It never returns. A second thread that crashes meanwhile waits until the process ends; a fault
// on the thread already in the filter ends the process at once with the first exception's code.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers);

// Starts, before the filter is set, the thread that runs the crash path for a thread that
// overflowed its stack; false when it could not start (the overflowed thread then runs it itself).
bool StartStackOverflowRunner();

// The widest text field of the configuration record (the service name's 31 bytes), and the room its
// UTF-8 form can take (three bytes a character) with the NUL.
constexpr size_t kRecordTextWidthLimit = 31;
constexpr size_t kFieldUtf8Capacity = 3 * kRecordTextWidthLimit + 1;

// A text field of the configuration record as UTF-8 in `out` (NUL-terminated; returns its length).
// The field ends at its first NUL or its width. Plain ASCII is copied unchanged; other bytes are
// taken in `code_page`, the launcher's ANSI code page (CP_ACP), which is how the system itself
// reads the service name (OpenServiceA, CreateMutexA). Should that conversion fail, each byte is
// taken as the character of its number (ISO 8859-1). Bytes 0x80 to 0xFF never go out as they are.
size_t RecordTextToUtf8(const char* text, size_t field_width, UINT code_page, char* out, size_t capacity);

// Writes the 16 digest bytes as 32 upper-case hexadecimal digits into `text` (33 bytes, NUL last).
void DigestToHex(const uint8_t* digest, char* text);

// Writes the one-line info.json text for `exception_code` from the configuration and win32_error.
void WriteCrashSummary(FILE* stream, uint32_t exception_code);

// The stack kept back for the crash path on the launcher's main thread (the library keeps as much
// on its own thread): a thread that overflows its stack runs the filter on this much, no more.
constexpr ULONG kCrashPathStackBytes = 64 * 1024;

// Keeps kCrashPathStackBytes of the calling thread's stack for its exception handling; false when
// the system refuses (the thread then has only what the system keeps by default).
bool KeepStackForTheCrashPath();

// Gives the calling thread `name` (thread_description.h), shown beside it by debuggers and in the
// crash report's dump; a failure goes to the debug output, a system without thread names is none.
void NameLauncherThread(const wchar_t* name);

// The crash handler library's callbacks.
void LogToDebugger(uint8_t level, const char* text);  // to the debug output; safe on any thread
bool StartThread(void (*procedure)());                // runs `procedure` on a new thread
void OnThreadExit();                                  // the library's thread ends: nothing to do
