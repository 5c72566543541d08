// Crash notification, on the crashing thread: the evidence file and CrashExceptionInfo
// (CrashHandler_GameCrashed), then the data file and the hand-over wait (CrashHandler_SignalCrash).
// Both are declared in crash_handler.h.
#pragma once

#include <windows.h>

constexpr char kCrashEvidenceFileName[] = "~crashed";
constexpr DWORD kSignalPauseMilliseconds = 3000;     // the crash handler thread releases the mutex meanwhile
constexpr DWORD kSignalWaitMilliseconds = 300000;    // the longest the reporter may take over
constexpr DWORD kPauseSliceMilliseconds = 50;        // the longest single sleep of PauseOnTheClock

// Pauses the calling thread until `milliseconds` have passed on the system's tick count, in sleeps
// of at most kPauseSliceMilliseconds. A debugger or a dump writer that suspends the thread (as the
// reporter's dump does with every thread of the host) can lengthen a single sleep under Wine well
// beyond its time, which starts again after each resume; the pause as a whole stays on time.
void PauseOnTheClock(DWORD milliseconds);
