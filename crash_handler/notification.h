// Crash notification, on the crashing thread: the evidence file and CrashExceptionInfo
// (CrashHandler_GameCrashed), then the data file and the hand-over wait (CrashHandler_SignalCrash).
// Both are declared in crash_handler.h.
#pragma once

#include <windows.h>

constexpr char kCrashEvidenceFileName[] = "~crashed";
constexpr DWORD kSignalPauseMilliseconds = 3000;     // the crash handler thread releases the mutex meanwhile
constexpr DWORD kSignalWaitMilliseconds = 300000;    // the longest the reporter may take over
