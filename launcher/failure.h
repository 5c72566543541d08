// Launcher failure codes, the recorded Windows error, the launcher log and the one way to fail.
//
// A failure site logs its line first and takes the Windows error of the call that failed; the
// start-up sequence then stores it in win32_error and raises the code, once (RaiseFailure).
#pragma once

#include <windows.h>

#include <cstdint>

#include "failure_codes.h"

// The Windows error recorded right before a failure is raised; info.json reports it.
extern DWORD win32_error;

// Points LogMessage at `file`, an open file or pipe handle that the caller keeps owning, or at
// nothing with INVALID_HANDLE_VALUE (as before any call: the log is disabled). Returns the handle
// it replaces. The program that owns the log (the launcher's "bootstrapper.log") gives it at the
// start of its entry point; code below only logs.
HANDLE SetLogSink(HANDLE file);

// Writes one line, "[pid] MM/DD/YY HH:MM:SS: " and the formatted message, with a single write.
// Returns the bytes written, 0 when the log is disabled, memory ran out or the write failed.
// The thread's last Windows error is the same after the call as before it.
int LogMessage(const char* format, ...);

// A start-up step's outcome: kStepDone, or its failure code with the Windows error taken at the
// call that failed (whatever later clean-up does to the thread's last error).
struct StepResult {
  uint32_t code;
  DWORD error;
  bool failed() const { return code != kStepDone; }
};
constexpr StepResult kStepSucceeded = {kStepDone, 0};

// Raises a non-continuable software exception whose code is `code`. Never returns.
[[noreturn]] void RaiseFailure(uint32_t code);

// Stores `failure.error` in win32_error and raises `failure.code`. Never returns.
[[noreturn]] void RaiseFailure(const StepResult& failure);
