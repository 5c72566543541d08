// The crash hand-over between the host and its crash reporter, told once for both sides.
//
// The host is the launcher with the crash handler library in it; its crash handler thread (H)
// supervises the reporter (R), and a crash comes on some other thread of the host (C). The library
// (crash_handler/supervision.cpp, crash_handler/notification.cpp) plays H and C; the reporter
// (reporter/handover/host_watch.cpp, reporter/main.cpp) plays R. Every pause and limit of the
// hand-over is defined below and nowhere else.
//
// What they share:
//   shared mutex    "namedMutex-" + the run's time code, created new by CrashHandler_Start (a name
//                   that exists or holds another kind of object fails the start), owned by H from
//                   then on (the start waits for that); R opens it by the name on its command line.
//   crash event     unnamed and auto-reset, inside the host: C sets it to wake H, and H sets it
//                   again once the hand-over is over, to let C go on.
//   ready event     the shared mutex's name + "-ready", manual-reset, created new with the mutex by
//                   CrashHandler_Start (or the start fails); H resets it before each start of a reporter, and R sets it
//                   once it holds the host and the mutex, just before its first wait.
//   exception info  CrashExceptionInfo (crash_exception_info.h) in the host's memory; R reads it at
//                   the address on its command line.
//   evidence file   "~crashed" in the run's temp folder, written first by C on every crash.
//
// The states, in order:
//   1. Watching. H owns the mutex and waits on the crash event kWatchCycleMilliseconds at a time,
//      restarting a reporter that ended (kMaxAppRestarts over H's life). R waits, with no time
//      limit and no polling, for the mutex or the host's end.
//   2. Signalled. C writes the evidence file and the exception info, then the data file, sets the
//      crash event, pauses kHandOverPauseMilliseconds on the clock (the dump suspends it meanwhile)
//      and waits for the event at most kReporterReadyWaitMilliseconds + kHandOverWaitMilliseconds;
//      a wake by its own signal, which an H busy outside its wait has not taken yet, gives it back.
//   3. Released. H wakes, starts the reporter when none runs (while restarts remain) and waits for
//      the ready event, starting again one that ends first, kReporterReadyWaitMilliseconds at most in
//      all: a reporter just (re)started and slow to come up still gets the crash, and one ready long
//      since costs no wait. Then H releases the mutex and pauses kHandOverPauseMilliseconds, so
//      that R takes it.
//   4. Collected. R owns the mutex. Without an exception in the host's record it is no crash: R
//      gives the mutex back and watches on after a pause on the host, from kFirstPauseAfterNoCrash
//      doubling to kLastPauseAfterNoCrash. With one, R writes the report (the dump suspends the
//      host) and releases the mutex; the network never holds the host.
//   5. Taken back. H waits for the mutex at most kHandOverWaitMilliseconds and sets the crash
//      event; C returns, shuts the library down and ends the process with the crash's code.
// A crash on H itself takes 3 to 5 on that thread, with no event to wait for.
//
// When there is no hand-over: a mutex that comes to R abandoned means H's thread ended without
// one (the host ended, or lost that thread). R reports from what the host left on disk only when the
// host ended with a code other than 0 and left its evidence file after the host started (an older
// one is another run's); else nothing. The host's start, not R's: a reporter restarted late comes
// after the evidence of the crash it is there for.
#pragma once

#include <windows.h>

#include <cstdint>

#include "report_tree.h"  // the evidence file's name, and the check that both spellings agree

// The reporter's file, which H starts from the host's own folder and nowhere else.
constexpr char kCrashReporterFileName[] = "bootstrappercrashhandler.exe";
constexpr wchar_t kCrashReporterFileNameWide[] = L"bootstrappercrashhandler.exe";

// The name of the shared mutex before the run's time code.
constexpr char kSharedMutexNamePrefix[] = "namedMutex-";

// H's wait on the crash event per cycle of its watch, and so the longest a restart waits.
constexpr DWORD kWatchCycleMilliseconds = 3000;
// Restarts of an ended reporter over H's life, after the first start: six processes at most.
constexpr uint8_t kMaxAppRestarts = 5;
// The ready event's name after the shared mutex's name; the same in both spellings the sides use.
constexpr char kReporterReadyEventSuffix[] = "-ready";
constexpr wchar_t kReporterReadyEventSuffixWide[] = L"-ready";
// H's longest wait, at the hand-over, for a reporter to become ready: a start on a loaded machine
// takes seconds, and a crash that waits for it is not lost.
constexpr DWORD kReporterReadyWaitMilliseconds = 30000;
// H's pause after the release, for R to take the mutex; C pauses as long after setting the event.
constexpr DWORD kHandOverPauseMilliseconds = 3000;
// The longest R may hold the mutex: H's wait to take it back, and C's wait for the event after it.
constexpr DWORD kHandOverWaitMilliseconds = 300000;

// R's pause on the host after a mutex that came without a crash: a quarter second, doubling to
// half a minute, so that a mutex that is free for good costs almost nothing, and a host that ends
// meanwhile is seen at once.
constexpr DWORD kFirstPauseAfterNoCrashMilliseconds = 250;
constexpr DWORD kLastPauseAfterNoCrashMilliseconds = 30000;

static_assert(protocol_detail::SameName(kCrashReporterFileName, kCrashReporterFileNameWide), "one reporter's file");
static_assert(protocol_detail::SameName(kReporterReadyEventSuffix, kReporterReadyEventSuffixWide),
              "one ready event, whichever side names it");
