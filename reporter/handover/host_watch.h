// The reporter's side of the crash hand-over (told whole in handover.h): the watch on the host
// process and the shared mutex, and the evidence of a crash that was not handed over.
//
// The host owns the mutex from before the reporter starts and releases it only to hand a crash
// over; it takes it back once the reporter releases it. A mutex that comes back abandoned means
// its owner thread ended without a hand-over: the host ended (or lost that thread). That is no
// crash, unless the host ended with a crash code after leaving its evidence file for this reporter.
#pragma once

#include <windows.h>

#include <string>

#include "unique_handle.h"

// The rights the reporter needs on its host: to wait for its end, ask its exit code and name, and
// read its exception record.
constexpr DWORD kHostWatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ;

enum class WatchOutcome {
  kCrashHandedOver,  // the calling thread now owns the shared mutex; the host waits in its crash path
  kHostEnded,        // the host ended (or can no longer hand anything over); nothing to report
  kMutexAbandoned,   // the mutex came back abandoned and the host has ended since
  kWaitFailed,       // a wait failed; logged
};

// Opens host process `pid` with kHostWatchAccess. Null when it cannot be opened (logged).
UniqueHandle OpenHostProcess(DWORD pid);

// Opens the shared mutex by name. Null when it cannot be opened (logged); the watch then waits for
// the host's end alone.
UniqueHandle OpenSharedMutex(const std::wstring& name);

// Tells the host that this reporter is ready for a hand-over: sets the ready event named after
// the shared mutex (handover.h). Called once the host and the mutex are open, just before the
// first wait. A host without the event gets nothing (logged).
void SignalReady(const std::wstring& mutex_name);

// Waits, without a time limit and without polling, until `mutex` (may be null) is handed over or
// `host` ends. An abandoned mutex is released again at once, and the host's end is then awaited.
WatchOutcome WatchHost(HANDLE host, HANDLE mutex);

// Whether an ended host left a crash that it could not hand over: it ended with a code other than
// 0, and its evidence file "~crashed" in `temp_folder` was written after the host started (an
// older one is another run's; this reporter may well have started after the crash). The file is
// looked up through `temp_folder` verified and held, and counts only as itself: a link at its name
// or on the way is no evidence. Logs what it found.
bool HostLeftACrash(HANDLE host, const std::wstring& temp_folder);

// The host's exit code, or STILL_ACTIVE when it runs; 0 when it cannot be asked (logged).
DWORD HostExitCode(HANDLE host);

// The host's full image path; empty when it cannot be asked.
std::wstring HostImagePath(HANDLE host);

// Holds a mutex owned by the calling thread and releases it at the end of its scope at the latest,
// so that the host gets its mutex back on every path out of the crash report.
class OwnedMutex {
 public:
  explicit OwnedMutex(HANDLE mutex) : mutex_(mutex) {}
  ~OwnedMutex() { Release(); }
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;
  // Releases now; true when it was released (also when it already was). Failures are logged.
  bool Release();

 private:
  HANDLE mutex_;
};
