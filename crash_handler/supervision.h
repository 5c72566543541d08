// Supervision of the crash reporter: the crash handler thread owns the shared mutex, starts the
// reporter, restarts it up to five times, and on a crash hands the mutex over to it (a reporter
// found not running then is started first, while restarts remain). The hand-over's sequence and
// its pauses are told in handover.h.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handover.h"

// The stack the crash handler thread keeps back for its own crash path (SetThreadStackGuarantee):
// a crash there hands itself over, and a stack overflow would leave it nothing to do that on.
constexpr ULONG kHandlerThreadStackGuaranteeBytes = 64 * 1024;

constexpr DWORD kAppCreationFlags = DETACHED_PROCESS;  // 8: the reporter gets no console of ours

// The procedure of the crash handler thread; ends with the host's thread exit callback.
void CrashHandlerThreadProc();

// On the crash handler thread while it runs (a crash of that thread itself): hands the crash over
// as that thread does after the crash event (the reporter started if it is not running, the
// mutex released, the pause, the mutex taken back) and returns true. On another thread for a crash
// of the crash handler thread (recorded by CrashHandler_GameCrashed): nothing can be handed over,
// and true, so that the caller ends the host at once. Elsewhere: false, nothing done.
bool HandOverOnCrashHandlerThread();

// True while the crash handler thread runs and has not yet ended its hand-over (or given the
// reporter up) and set the crash event for the crashing thread: a wake of the crashing thread's
// wait meanwhile was its own signal, which the crash handler thread has not taken yet.
bool HandOverPending();

// Closes the old handle held in *processHandle (if any) and starts the reporter with the
// generated command line; stores the new process's handle, or null when it was not created.
void StartCrashHandlerApp(HANDLE* processHandle);

// The reporter's last process information (identifiers and handles), refilled at each creation.
extern PROCESS_INFORMATION app_process_information;
