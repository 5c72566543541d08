// Launcher failure codes, the recorded Windows error and the one way to fail (the log: log_message.h).
//
// A failure site logs its line first and takes the Windows error of the call that failed; the
// start-up sequence then stores it in win32_error and raises the code, once (RaiseFailure).
#pragma once

#include <windows.h>

#include <cstdint>

#include "failure_codes.h"
#include "log_message.h"

// The Windows error recorded right before a failure is raised; info.json reports it.
extern DWORD win32_error;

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
