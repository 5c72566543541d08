#include "failure.h"

DWORD win32_error = 0;

void RaiseFailure(uint32_t code) {
  RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // A non-continuable exception never comes back; should a handler try, end the process all the same.
  ExitProcess(code);
}

void RaiseFailure(const StepResult& failure) {
  win32_error = failure.error;
  RaiseFailure(failure.code);
}
