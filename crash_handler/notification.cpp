#include "notification.h"

#include <cstdint>
#include <cstring>

#include "crash_handler.h"
#include "data_file.h"
#include "folders.h"
#include "library_state.h"
#include "no_follow_file.h"
#include "supervision.h"

bool CrashHandler_GameCrashed(EXCEPTION_POINTERS* pointers, uint32_t threadId) {
  // The evidence file comes first, before any check: the reporter sees every crash.
  // Made through the run folder's held handle, never through a link planted at its name: a link or
  // a second hard link counts as the open failing.
  const HANDLE evidence = OpenTempFile(kCrashEvidenceFileName, GENERIC_READ | GENERIC_WRITE, 0);
  if (evidence == INVALID_HANDLE_VALUE) {
    LogError("Failed to create the crash evidence file (error code %u)\n", static_cast<unsigned>(GetLastError()));
  } else {
    // Its time is the crash's, as a newly created file's would be, even when it was there already.
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(evidence, nullptr, nullptr, &now);
    CloseHandle(evidence);
  }

  if (!CheckLibraryState(false)) return false;
  if (pointers == nullptr) {
    LogError(
        "[%hs]: The given parameter can't be equal to nullptr, but must pointing to a _EXCEPTION_POINTERS "
        "struct.\n",
        "CrashHandler_GameCrashed");
    return false;
  }
  static_assert(sizeof(EXCEPTION_POINTERS) == 2 * sizeof(void*), "two addresses");
  crash_exception_info.ThreadId = threadId;
  crash_exception_info.ClientPointers = 1;
  crash_exception_info.ExceptionRecord = reinterpret_cast<uintptr_t>(pointers->ExceptionRecord);
  crash_exception_info.ContextRecord = reinterpret_cast<uintptr_t>(pointers->ContextRecord);
  crash_exception_info.ExceptionPointers =
      reinterpret_cast<uintptr_t>(&crash_exception_info) + offsetof(CrashExceptionInfo, ExceptionRecord);
  return true;
}

void PauseOnTheClock(DWORD milliseconds) {
  const ULONGLONG start = GetTickCount64();
  for (ULONGLONG elapsed = 0; elapsed < milliseconds; elapsed = GetTickCount64() - start) {
    const ULONGLONG left = milliseconds - elapsed;
    Sleep(static_cast<DWORD>(left < kPauseSliceMilliseconds ? left : kPauseSliceMilliseconds));
  }
}

void CrashHandler_SignalCrash() {
  WriteDataFile();
  // The crash handler thread's own crash: no other thread would release the mutex it owns.
  if (HandOverOnCrashHandlerThread()) return;
  const HANDLE crash_event = library_state.crash_event;
  if (crash_event != nullptr && SetEvent(crash_event)) {
    PauseOnTheClock(kHandOverPauseMilliseconds);  // the reporter's dump suspends this thread meanwhile
    // Set again at the end of the hand-over, which may first wait for a reporter to become ready.
    // The event is this thread's own too: a crash handler thread still busy outside its wait (a
    // reporter's restart on a loaded machine) has not taken the signal yet, and a wait that takes
    // it back would end the crash without a hand-over. Such a wake gives the signal back and lets
    // the crash handler thread come to it.
    const ULONGLONG deadline = GetTickCount64() + kReporterReadyWaitMilliseconds + kHandOverWaitMilliseconds;
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      if (WaitForSingleObject(crash_event, left) != WAIT_OBJECT_0 || !HandOverPending()) return;
      SetEvent(crash_event);
      Sleep(kPauseSliceMilliseconds);
    }
  }
  LogError("Impossible to set the crash event to wake the crash handler thread. ( %hs handle )\n",
           crash_event == nullptr ? "Null" : "Invalid");
}
