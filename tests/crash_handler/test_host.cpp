// A minimal host of the crash handler library for the supervision tests, run from a folder of
// its own: "start" starts the library and waits for the crash handler thread to end; "crash" starts
// it, waits until the reporter is ready, then goes through a host's crash path; "crash-soon" goes
// through it as soon as the first reporter has run, ready or not; "squatted" makes
// the shared mutex's name before the start, "squatted-event" an event at that name, "squatted-ready"
// an event and "squatted-ready-mutex" a mutex at the ready event's name; "taken-before-thread" has
// another thread of the host take the new shared mutex before the crash handler thread runs, as a
// process that opens the name at once would; "crash-while-restarting" goes through the crash path
// while the crash handler thread is kept busy, outside its wait, in its first restart's log line
// for longer than the crashing thread's pause. Every log line is
// appended to host.log beside the program. Exit code: 0 when CrashHandler_Start succeeded, else 1.
// "crash-on-handler-thread" (with the real reporter beside it): the crash handler thread itself
// faults once the reporter watches, inside the library's log line after the reporter's start; a
// filter like the launcher's takes it through the crash path and ends the process with its code.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "crash_handler.h"
#include "folders.h"

namespace {

constexpr DWORD kThreadEndWaitMilliseconds = 120000;  // six reporter runs take about 21 s
constexpr DWORD kReadyWaitMilliseconds = 60000;
// Longer than the crashing thread's pause after it sets the crash event.
constexpr DWORD kBusyRestartMilliseconds = 4000;

HANDLE log_file = INVALID_HANDLE_VALUE;
HANDLE thread_ended = nullptr;
bool fault_on_handler_thread = false;
bool busy_at_first_restart = false;
HANDLE restarting = nullptr;  // set when the crash handler thread is kept busy at its first restart
volatile DWORD handler_thread_id = 0;
volatile LONG faulted = 0;

// Read at run time, so that the compiler cannot see the null and turn the store into a trap.
int* volatile fault_target = nullptr;

void FaultOnceTheReporterWatches();

// Wine appends to a FILE_APPEND_DATA handle by asking the file's end and writing there, so two
// threads that append at once can write over each other's line: one line at a time.
CRITICAL_SECTION log_lock;

// One write per line, appended, one thread at a time; the planted fault comes after the lock is
// left, so that the filter's own lines find it free.
void AppendToLog(uint8_t, const char* text) {
  EnterCriticalSection(&log_lock);
  DWORD written = 0;
  WriteFile(log_file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  LeaveCriticalSection(&log_lock);
  if (busy_at_first_restart && GetCurrentThreadId() == handler_thread_id &&
      strncmp(text, "Crash handler app isn't running. Attempting to restart it ( 1 /", 63) == 0) {
    SetEvent(restarting);
    Sleep(kBusyRestartMilliseconds);
  }
  if (fault_on_handler_thread && GetCurrentThreadId() == handler_thread_id &&
      strcmp(text, "Crash handler app process created.\n") == 0 && InterlockedExchange(&faulted, 1) == 0) {
    FaultOnceTheReporterWatches();
  }
}

DWORD WINAPI RunProcedure(void* procedure) {
  handler_thread_id = GetCurrentThreadId();
  reinterpret_cast<CrashHandlerThreadProcedure>(procedure)();
  return 0;
}

bool StartThread(CrashHandlerThreadProcedure procedure) {
  const HANDLE thread = CreateThread(nullptr, 0, RunProcedure, reinterpret_cast<void*>(procedure), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

bool RefuseThread(CrashHandlerThreadProcedure) { return false; }

// "taken-before-thread": the shared mutex is opened by its name and owned by a thread of its own,
// which holds it until the process ends, before the crash handler thread is started.
DWORD WINAPI HoldSharedMutex(void* taken) {
  const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, GetSharedMutexName());
  if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);
  SetEvent(static_cast<HANDLE>(taken));
  Sleep(INFINITE);
  return 0;
}

bool StartThreadOnceTheMutexIsTaken(CrashHandlerThreadProcedure procedure) {
  const HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE holder = CreateThread(nullptr, 0, HoldSharedMutex, taken, 0, nullptr);
  if (holder != nullptr) {
    WaitForSingleObject(taken, kReadyWaitMilliseconds);
    CloseHandle(holder);
  }
  CloseHandle(taken);
  return StartThread(procedure);
}

// The launcher's crash path, for a real fault: the library's calls, then the end with the code.
LONG WINAPI HostFilter(EXCEPTION_POINTERS* pointers) {
  char line[64] = {};
  wsprintfA(line, "host: fault on thread %lu\n", GetCurrentThreadId());
  AppendToLog(1, line);
  CrashHandler_GameCrashed(pointers, GetCurrentThreadId());
  CrashHandler_SignalCrash();
  AppendToLog(1, "host: signal returned\n");
  CrashHandler_Shutdown();
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

void FaultOnceTheReporterWatches() {
  wchar_t reporter_log[260] = {};
  BuildTempFilePath(reporter_log, 260, "bootstrappercrashhandler.log");
  for (DWORD waited = 0; waited < kReadyWaitMilliseconds; waited += 50) {
    const HANDLE file = CreateFileW(reporter_log, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char text[8192] = {};
      DWORD read = 0;
      ReadFile(file, text, sizeof text - 1, &read, nullptr);
      CloseHandle(file);
      if (strstr(text, "Watching the host") != nullptr) break;
    }
    Sleep(50);
  }
  *fault_target = 0x0BAD;
}

void OnThreadExit() {
  AppendToLog(1, "host: thread exit callback\n");
  SetEvent(thread_ended);
}

void WaitForFile(const wchar_t* path) {
  for (DWORD waited = 0; GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES && waited < kReadyWaitMilliseconds;
       waited += 50) {
    Sleep(50);
  }
}

void CrashPath(bool soon) {
  wchar_t ready[260] = {};
  if (soon) {
    GetModuleFileNameW(nullptr, ready, 260);
    wcscpy(wcsrchr(ready, L'\\') + 1, L"runs.log");
  } else {
    BuildTempFilePath(ready, 260, "reporter_ready");
  }
  WaitForFile(ready);
  CrashHandlerCrashFile file;
  strcpy(file.zipname, "info.json");
  BuildTempFilePath(file.fullpath, 260, "info.json");
  file.priority = CrashHandlerPriority::Mandatory;
  file.archive_target = CrashHandlerArchiveTarget::AllDumps;
  CrashHandler_AddCrashFile(&file);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = 7;
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  CrashHandler_GameCrashed(&pointers, GetCurrentThreadId());
  CrashHandler_SignalCrash();
  AppendToLog(1, "host: signal returned\n");
  CrashHandler_Shutdown();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* mode = argc > 1 ? argv[1] : L"start";
  wchar_t log_path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, log_path, MAX_PATH);
  wcscpy(wcsrchr(log_path, L'\\') + 1, L"host.log");
  InitializeCriticalSection(&log_lock);
  log_file = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  thread_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  busy_at_first_restart = wcscmp(mode, L"crash-while-restarting") == 0;
  restarting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wcscmp(mode, L"crash-on-handler-thread") == 0) {
    fault_on_handler_thread = true;
    SetUnhandledExceptionFilter(HostFilter);
  }

  CrashHandlerInitInfo info = {};
  info.log_callback = AppendToLog;
  info.thread_start_callback = wcscmp(mode, L"refuse-thread") == 0         ? RefuseThread
                               : wcscmp(mode, L"taken-before-thread") == 0 ? StartThreadOnceTheMutexIsTaken
                                                                           : StartThread;
  info.thread_exit_callback = OnThreadExit;
  info.engine_build = CrashHandlerEngineBuild::Release;
  info.first_party = CrashHandlerEngineFirstParty::Steam;
  info.first_party_project = "korvalis_game";
  if (!CrashHandler_Init(&info)) return 2;
  CrashHandlerCmdlineOptions options = {};
  options.allow_crash_upload = 1;
  options.allow_dump_generation = 1;
  options.packaged_build = 1;
  CrashHandler_CmdlineSetOptions(&options);
  // "squatted...": the run's names are made first, as another process would.
  char ready_name[128] = {};
  wsprintfA(ready_name, "%s-ready", GetSharedMutexName());
  if (wcscmp(mode, L"squatted") == 0) CreateMutexA(nullptr, FALSE, GetSharedMutexName());
  if (wcscmp(mode, L"squatted-event") == 0) CreateEventA(nullptr, TRUE, FALSE, GetSharedMutexName());
  if (wcscmp(mode, L"squatted-ready") == 0) CreateEventA(nullptr, TRUE, FALSE, ready_name);
  if (wcscmp(mode, L"squatted-ready-mutex") == 0) CreateMutexA(nullptr, FALSE, ready_name);
  if (!CrashHandler_Start()) return 1;
  if (wcscmp(mode, L"crash") == 0 || wcscmp(mode, L"crash-soon") == 0) CrashPath(wcscmp(mode, L"crash-soon") == 0);
  if (busy_at_first_restart) {
    WaitForSingleObject(restarting, kReadyWaitMilliseconds);
    CrashPath(true);
  }
  WaitForSingleObject(thread_ended, kThreadEndWaitMilliseconds);
  return 0;
}
