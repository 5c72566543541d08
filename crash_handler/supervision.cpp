#include "supervision.h"

#include <cstdio>
#include <cwchar>

#include "cmdline_options.h"
#include "crash_handler.h"
#include "folders.h"
#include "library_state.h"
#include "thread_description.h"
#include "unique_handle.h"

PROCESS_INFORMATION app_process_information = {};

#ifdef _WIN64
static_assert(sizeof(STARTUPINFOW) == 104, "the start-up record of 64-bit Windows");
#endif

namespace {

// The shared mutex and the ready event that CrashHandler_Start created, new and this run's own,
// for the crash handler thread, which takes them over.
HANDLE created_shared_mutex = nullptr;
HANDLE created_ready_event = nullptr;

// How the crash handler thread's first step went: it takes the new shared mutex at once, and
// CrashHandler_Start waits for that, so that a run whose mutex someone else took first fails on
// the start's path instead of running on without one.
enum SetUpState : LONG { kSetUpPending = 0, kSetUpMutexTaken = 1, kSetUpFailed = 2, kSetUpGivenUp = 3 };
volatile LONG set_up_state = kSetUpPending;
HANDLE set_up_done = nullptr;  // set by the thread once it has written set_up_state; never closed
// CrashHandler_Start's longest wait for the new thread's first step: a thread that has not run
// within as long as a reporter may take to start on a loaded machine fails the start, and takes
// nothing when it runs later.
constexpr DWORD kThreadSetUpWaitMilliseconds = kReporterReadyWaitMilliseconds;

// What the crash handler thread holds, kept where a crash on that same thread reaches it: that
// thread then hands its own crash over, since nobody else can release the mutex it owns.
struct Supervisor {
  volatile DWORD thread_id;  // the crash handler thread while it runs, else 0
  HANDLE shared_mutex;       // null when it could not be created
  HANDLE ready;              // the reporter's ready event, or null
  HANDLE* app;               // the thread's app process handle
  uint8_t restarts;          // restarts made over the thread's life, never reset
};
Supervisor supervisor = {};
volatile LONG hand_over_finished = 0;  // set by the crash handler thread just before its last SetEvent

void RestartApp() {
  ++supervisor.restarts;
  LogWarning("Crash handler app isn't running. Attempting to restart it ( %u / %u attempt(s) ).\n",
             static_cast<unsigned>(supervisor.restarts), static_cast<unsigned>(kMaxAppRestarts));
  StartCrashHandlerApp(supervisor.app);
}

bool AppRuns() {
  const HANDLE app = supervisor.app != nullptr ? *supervisor.app : nullptr;
  return app != nullptr && WaitForSingleObject(app, 0) == WAIT_TIMEOUT;
}

// Waits until the running reporter says it is ready, at most until `deadline` (GetTickCount64): one
// that was (re)started a moment ago opens the mutex only after its start, and a release before that
// would find nobody. True when it ended first.
bool AppEndedBeforeReady(ULONGLONG deadline) {
  if (supervisor.ready == nullptr || !AppRuns()) return false;
  const ULONGLONG now = GetTickCount64();
  const DWORD wait_ms = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
  const HANDLE handles[] = {supervisor.ready, *supervisor.app};
  const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, wait_ms);
  if (woken == WAIT_OBJECT_0 + 1) {
    LogWarning("Crash handler app ended before it was ready.\n");
    return true;
  }
  if (woken != WAIT_OBJECT_0) {
    LogWarning("Crash handler app not ready after %u ms ( code %u ); handing the crash over all the same.\n",
               static_cast<unsigned>(kReporterReadyWaitMilliseconds),
               static_cast<unsigned>(woken == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError()));
  }
  return false;
}

// A reporter that is not running, or ends before it is ready, is started again while restarts
// remain; the one running is waited for until it is ready, kReporterReadyWaitMilliseconds at most
// in all. Then the reporter may own the mutex, which is taken back once it is done.
void HandOver() {
  const ULONGLONG deadline = GetTickCount64() + kReporterReadyWaitMilliseconds;
  do {
    if (!AppRuns() && supervisor.app != nullptr && supervisor.restarts < kMaxAppRestarts) RestartApp();
  } while (AppEndedBeforeReady(deadline) && supervisor.restarts < kMaxAppRestarts && GetTickCount64() < deadline);
  if (supervisor.shared_mutex != nullptr && ReleaseMutex(supervisor.shared_mutex)) {
    Sleep(kHandOverPauseMilliseconds);
    WaitForSingleObject(supervisor.shared_mutex, kHandOverWaitMilliseconds);
  } else {
    LogError("Impossible to release the mutex ( code %u )\n", static_cast<unsigned>(GetLastError()));
  }
}

// Creates a named object of the run with `create`: true only when it made a new one. A name that
// exists already (183), or that another kind of object holds (6), is another process's, whose
// object a reporter would take for this run's: refused, with the error logged and left as the
// thread's last error.
template <typename Create>
bool CreateOwnObject(HANDLE* created, const char* message, const char* name, Create create) {
  SetLastError(ERROR_SUCCESS);
  const HANDLE object = create(name);
  DWORD error = GetLastError();
  if (object != nullptr && error != ERROR_ALREADY_EXISTS) error = ERROR_SUCCESS;  // a new object
  if (object == nullptr && error == ERROR_SUCCESS) error = ERROR_INVALID_HANDLE;  // no handle, no reason given
  if (error != ERROR_SUCCESS) {
    if (object != nullptr) CloseHandle(object);
    LogError(message, name, static_cast<unsigned>(error));
    SetLastError(error);
    return false;
  }
  *created = object;
  return true;
}

// The shared mutex, unowned until the crash handler thread takes it, and the reporter's ready
// event (manual-reset, unset), both new.
bool CreateRunObjects() {
  if (!CreateOwnObject(&created_shared_mutex, "Failed to create the shared mutex [%hs] ( Code %u ).\n",
                       GetSharedMutexName(), [](const char* name) { return CreateMutexA(nullptr, FALSE, name); })) {
    return false;
  }
  char name[kNarrowTextCapacity + sizeof kReporterReadyEventSuffix] = {};
  snprintf(name, sizeof name, "%s%s", GetSharedMutexName(), kReporterReadyEventSuffix);
  if (!CreateOwnObject(&created_ready_event, "Failed to create the crash handler app's ready event [%hs] ( Code %u ).\n",
                       name, [](const char* text) { return CreateEventA(nullptr, TRUE, FALSE, text); })) {
    const DWORD error = GetLastError();
    CloseHandle(created_shared_mutex);
    created_shared_mutex = nullptr;
    SetLastError(error);
    return false;
  }
  return true;
}

void CloseRunObjects() {
  if (created_shared_mutex != nullptr) CloseHandle(created_shared_mutex);
  created_shared_mutex = nullptr;
  if (created_ready_event != nullptr) CloseHandle(created_ready_event);
  created_ready_event = nullptr;
}

// The thread's first step: the new mutex taken at once (a process that opened the name first and
// owns it leaves it untaken). Told to CrashHandler_Start, unless the start gave up waiting first.
bool TakeSharedMutex(HANDLE mutex) {
  const DWORD taken = WaitForSingleObject(mutex, 0);
  bool owned = taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
  if (!owned) {
    LogError("Failed to take the shared mutex [%hs] ( Code %u ).\n", GetSharedMutexName(),
             static_cast<unsigned>(taken == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError()));
  }
  const LONG before = InterlockedCompareExchange(&set_up_state, owned ? kSetUpMutexTaken : kSetUpFailed, kSetUpPending);
  if (before == kSetUpGivenUp) {
    if (owned) ReleaseMutex(mutex);
    owned = false;
  }
  SetEvent(set_up_done);
  return owned;
}

// Waits until the new thread has taken the mutex; false when it could not, or did not in time.
bool WaitForThreadSetUp() {
  const DWORD woken = WaitForSingleObject(set_up_done, kThreadSetUpWaitMilliseconds);
  if (woken != WAIT_OBJECT_0 &&
      InterlockedCompareExchange(&set_up_state, kSetUpGivenUp, kSetUpPending) == kSetUpPending) {
    LogError("The crash handler thread did not take the shared mutex within %u ms ( code %u ).\n",
             static_cast<unsigned>(kThreadSetUpWaitMilliseconds),
             static_cast<unsigned>(woken == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError()));
    SetLastError(WAIT_TIMEOUT);
    return false;
  }
  if (set_up_state == kSetUpMutexTaken) return true;
  SetLastError(ERROR_ALREADY_EXISTS);  // someone else owned the run's new mutex
  return false;
}

}  // namespace

bool HandOverPending() {
  return supervisor.thread_id != 0 && InterlockedCompareExchange(&hand_over_finished, 0, 0) == 0;
}

bool HandOverOnCrashHandlerThread() {
  if (supervisor.thread_id == 0) return false;
  if (supervisor.thread_id == GetCurrentThreadId()) {
    LogInfo("The crash is on the crash handler thread: it hands the crash over itself.\n");
    HandOver();
    return true;
  }
  // Another thread runs the path for a crash of the crash handler thread (a stack overflow there):
  // only the owner releases a mutex, so none is handed over, and the host's end leaves the reporter
  // the abandoned mutex and the files of the crash.
  if (supervisor.thread_id == crash_exception_info.ThreadId) {
    LogWarning("The crash is on the crash handler thread, which cannot hand it over now.\n");
    return true;
  }
  return false;
}

bool CrashHandler_Start() {
  if (!library_state.initialised) {
    LogError(kNotInitialisedMessage);
    return false;
  }
  if (library_state.thread_start_callback == nullptr || library_state.thread_exit_callback == nullptr) {
    LogError(
        "One of the thread callback is equal to nullptr. Must be initialized in CrashHandlerInitInfo struct.\n");
    return false;
  }
  const wchar_t* app_path = GetCrashHandlerAppPath();
  // Only a missing file stops the start; any other failure of the test is left to process creation.
  if (GetFileAttributesW(app_path) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
    LogError("The external crash handler exec at [%ls] hasn't been found.\n", app_path);
    return false;
  }
  // The run's named objects are its own or the start fails: a name that exists already was made by
  // another process, whose objects a reporter would take for this run's.
  if (!CreateRunObjects()) return false;
  set_up_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (set_up_done == nullptr) {
    const DWORD error = GetLastError();
    LogError("Impossible to create the crash handler thread's start event. ( Windows code %u )\n",
             static_cast<unsigned>(error));
    CloseRunObjects();
    SetLastError(error);
    return false;
  }
  if (!library_state.thread_start_callback(CrashHandlerThreadProc)) {
    CloseRunObjects();
    LogError("Impossible to create the crash handler thread.\n");
    return false;
  }
  return WaitForThreadSetUp();
}

void StartCrashHandlerApp(HANDLE* processHandle) {
  if (*processHandle != nullptr) {
    CloseHandle(*processHandle);
    *processHandle = nullptr;
  }
  // The event speaks for the reporter started now, not for one before it.
  if (supervisor.ready != nullptr) ResetEvent(supervisor.ready);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  app_process_information = {};
  // Process creation may write to its command line: it gets a copy, kept out of the stack, since a
  // crash on the crash handler thread restarts the reporter on what is left of that thread's stack.
  // Only that thread starts the reporter.
  static wchar_t command_line[kCommandLineCapacity];
  const wchar_t* line = BuildAppCommandLine();
  size_t length = 0;
  for (; length + 1 < kCommandLineCapacity && line[length] != L'\0'; ++length) command_line[length] = line[length];
  command_line[length] = L'\0';
  if (CreateProcessW(GetCrashHandlerAppPath(), command_line, nullptr, nullptr, FALSE, kAppCreationFlags, nullptr,
                     nullptr, &startup, &app_process_information)) {
    *processHandle = app_process_information.hProcess;
    CloseHandle(app_process_information.hThread);
    LogInfo("Crash handler app process created.\n");
  } else {
    *processHandle = nullptr;
    LogError("Impossible to create the crash handler app process.\n");
  }
}

void CrashHandlerThreadProc() {
  ULONG guarantee = kHandlerThreadStackGuaranteeBytes;
  SetThreadStackGuarantee(&guarantee);
  supervisor.thread_id = GetCurrentThreadId();
  // Named for debuggers and the crash report; a system without thread names leaves it unnamed.
  const HRESULT named = threadname::NameCurrentThread(kCrashHandlerThreadName);
  if (FAILED(named) && named != HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) {
    LogWarning("SetThreadDescription failed for the crash handler thread (0x%08lX).\n", static_cast<unsigned long>(named));
  }
  {
    // Taken over from the start, which waits until the mutex is taken or could not be.
    UniqueHandle shared_mutex(created_shared_mutex);
    created_shared_mutex = nullptr;
    UniqueHandle ready(created_ready_event);
    created_ready_event = nullptr;
    if (!TakeSharedMutex(shared_mutex.get())) {
      supervisor.thread_id = 0;
      shared_mutex.reset();
      ready.reset();
      library_state.thread_exit_callback();
      return;
    }
    UniqueHandle app;
    supervisor.shared_mutex = shared_mutex.get();
    supervisor.ready = ready.get();
    supervisor.app = app.address();
    StartCrashHandlerApp(app.address());

    for (;;) {
      const HANDLE crash_event = library_state.crash_event;  // read afresh: Shutdown may have closed it
      if (crash_event != nullptr) {
        const DWORD woken = WaitForSingleObject(crash_event, kWatchCycleMilliseconds);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_FAILED) Sleep(kWatchCycleMilliseconds);  // keep the cycle's pace
      } else {
        Sleep(kWatchCycleMilliseconds);  // no event to wait on: still one test per cycle
      }
      if (app.get() != nullptr && WaitForSingleObject(app.get(), 0) == WAIT_TIMEOUT) continue;
      if (supervisor.restarts == kMaxAppRestarts) {
        LogError("Crash handler app isn't running. Maximum attempts reached. Clearing the thread.\n");
        break;
      }
      RestartApp();
    }

    HandOver();
    InterlockedExchange(&hand_over_finished, 1);
    if (library_state.crash_event != nullptr) SetEvent(library_state.crash_event);  // wakes the crashing thread
    supervisor.thread_id = 0;
    supervisor.shared_mutex = nullptr;
    supervisor.ready = nullptr;
    supervisor.app = nullptr;
  }  // the mutex and the app's handle are closed here; the app itself keeps running
  library_state.thread_exit_callback();
}
