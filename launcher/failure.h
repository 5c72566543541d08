// Launcher failure codes, the recorded Windows error, the launcher log and the one way to fail.
//
// A failure site logs its line first, then stores win32_error, then calls RaiseFailure.
#pragma once

#include <windows.h>

#include <cstdint>

#include "failure_codes.h"

// The Windows error recorded right before a failure is raised; info.json reports it.
extern DWORD win32_error;

// The open "bootstrapper.log", or INVALID_HANDLE_VALUE when the log is disabled for the run.
extern HANDLE log_file;

// Writes one line, "[pid] MM/DD/YY HH:MM:SS: " and the formatted message, with a single write.
// Returns the bytes written, 0 when the log is disabled, memory ran out or the write failed.
// The thread's last Windows error is the same after the call as before it.
int LogMessage(const char* format, ...);

// Raises a non-continuable software exception whose code is `code`. Never returns.
[[noreturn]] void RaiseFailure(uint32_t code);
