// Crash notification, on the crashing thread: the evidence file and CrashExceptionInfo
// (CrashHandler_GameCrashed), then the data file and the hand-over wait (CrashHandler_SignalCrash).
// Both are declared in crash_handler.h; the hand-over they take part in is told in handover.h.
#pragma once

#include <windows.h>

#include "handover.h"  // the pause and the wait of the crashing thread's side, the evidence file's name

constexpr DWORD kPauseSliceMilliseconds = 50;  // the longest single sleep of PauseOnTheClock

// Pauses the calling thread until `milliseconds` have passed on the system's tick count, in sleeps
// of at most kPauseSliceMilliseconds. A debugger or a dump writer that suspends the thread (as the
// reporter's dump does with every thread of the host) can lengthen a single sleep under Wine well
// beyond its time, which starts again after each resume; the pause as a whole stays on time.
void PauseOnTheClock(DWORD milliseconds);
