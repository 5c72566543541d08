// Waiting in tests for what another process does: polled, and bounded by a guard against a hung
// case (never a measure of speed).
#pragma once

#include <windows.h>

namespace testfiles {

constexpr DWORD kPollIntervalMs = 50;

// True as soon as `condition()` holds, false when it still does not after `guard_ms`.
template <typename Condition>
bool PollUntil(DWORD guard_ms, Condition condition) {
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < guard_ms; Sleep(kPollIntervalMs)) {
    if (condition()) return true;
  }
  return condition();
}

// The process's exit code (STILL_ACTIVE while it runs).
inline DWORD ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace testfiles
