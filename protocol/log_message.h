// The log's line writer: one line per call, into the sink the program that owns the log gives it.
// Nothing here opens a file: until a sink is given, lines go nowhere. Each line is written under
// the named mutex "Local\bootstrapper-log-write", waited for at most 500 ms a line: a process that
// holds it slows every line, and the line is written all the same.
#pragma once

#include <windows.h>

// Points LogMessage at `file`, an open file or pipe handle that the caller keeps owning, or at
// nothing with INVALID_HANDLE_VALUE (as before any call: the log is disabled). Returns the handle
// it replaces. The program that owns the log (the launcher's "bootstrapper.log") gives it at the
// start of its entry point; code below only logs.
HANDLE SetLogSink(HANDLE file);

// Writes one line, "[pid] MM/DD/YY HH:MM:SS: " and the formatted message, with a single write.
// Returns the bytes written, 0 when the log is disabled, memory ran out or the write failed.
// The thread's last Windows error is the same after the call as before it. A wide text ("%ls")
// goes out as 8-bit text: characters up to U+00FF as their byte, any other as "<U+XXXX>", so that
// the rest of the line is never lost.
int LogMessage(const char* format, ...);

// Logs a line whose only value is the thread's last error, and leaves that error in place.
inline int LogLastError(const char* format) { return LogMessage(format, GetLastError()); }
