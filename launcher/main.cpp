// The launcher's entry point: the whole start-up sequence, on the main thread, in one straight run.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "bootstrap_data.h"
#include "crash_filter.h"
#include "crash_handler.h"
#include "digests.h"
#include "driver_service.h"
#include "failure.h"
#include "game_launch.h"
#include "install_path.h"
#include "instance_watch.h"
#include "no_follow_file.h"
#include "system_library.h"
#include "thread_description.h"
#include "unique_handle.h"

namespace {

// Windows error recorded when the command line names no game.
constexpr DWORD kMissingArgumentsError = 160;  // ERROR_BAD_ARGUMENTS

// The command line split: [0] launcher, [1] game path, then "--gamepid" and an id, or game arguments.
struct Arguments {
  LPWSTR* vector = nullptr;
  int count = 0;
  LPWSTR* forwarded = nullptr;  // the arguments passed on to the game
  int forwarded_count = 0;
  UniqueLocal memory;           // the vector's one block, freed with the record

  const wchar_t* game_path() const { return vector[1]; }
};

StepResult SplitCommandLine(Arguments& arguments) {
  arguments.vector = CommandLineToArgvW(GetCommandLineW(), &arguments.count);
  arguments.memory.reset(arguments.vector);
  if (arguments.vector == nullptr || arguments.count < 2) {
    // No vector at all is the same refusal, with the system's own reason as the error.
    const DWORD error = arguments.vector == nullptr ? GetLastError() : kMissingArgumentsError;
    LogMessage("Invalid number of arguments.\n");
    return {kFailureGeneral, error};
  }
  arguments.forwarded = arguments.vector + 2;
  arguments.forwarded_count = arguments.count - 2;
  return kStepSucceeded;
}

// Steps 3 to 5: the crash handler library, set up from the configuration, with its reporter started.
StepResult StartCrashReporting() {
  CrashHandlerInitInfo info = {};
  info.log_callback = LogToDebugger;
  info.thread_start_callback = StartThread;
  info.thread_exit_callback = OnThreadExit;
  info.engine_build = static_cast<CrashHandlerEngineBuild>(bootstrap_data.engine_build);
  info.first_party = static_cast<CrashHandlerEngineFirstParty>(bootstrap_data.first_party_platform & 0xFF);
  info.first_party_project = FirstPartyProjectText();  // within its field; lives as long as the process
  if (!CrashHandler_Init(&info)) {
    LogMessage("Failed to initialize crash handler\n");
    return {kFailureCrashHandlerSetup, GetLastError()};
  }

  CrashHandlerCmdlineOptions options = {};
  options.allow_popup_display = bootstrap_data.engine_build == 0 ? 1 : 0;  // debug builds only
  options.allow_crash_upload = 1;
  options.allow_dump_generation = 1;
  options.packaged_build = 1;
  if (!CrashHandler_CmdlineSetOptions(&options)) {
    LogMessage("Failed to initialize crash handler\n");
    return {kFailureCrashHandlerSetup, GetLastError()};
  }

  if (!CrashHandler_Start()) {
    LogMessage("Failed to start crash handler\n");
    return {kFailureCrashHandlerStart, GetLastError()};
  }
  return kStepSucceeded;
}

// "--gamepid" counts only right after the game path and only with a process id after it.
bool HasPreviousGameArgument(const Arguments& arguments) {
  return arguments.count >= 4 && _wcsicmp(arguments.vector[2], L"--gamepid") == 0;
}

// Claims the single-instance mutex named by the service; it stays owned until the process ends.
StepResult ClaimSingleInstance() {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, bootstrap_data.service_name);
  if (mutex == nullptr) {
    const DWORD error = GetLastError();
    LogMessage("Failed to create mutex (%u).\n", error);
    return {kFailureGeneral, error};
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    LogMessage("Bootstrapper process already exists.\n");
    return {kFailureGeneral, GetLastError()};
  }
  return kStepSucceeded;
}

// The outcome of a step that returns its code and leaves its error as the thread's last error.
StepResult WithLastError(uint32_t code) { return {code, code != kStepDone ? GetLastError() : 0}; }
// The outcome of a step that returns its code and has stored its error in win32_error.
StepResult WithStoredError(uint32_t code) { return {code, code != kStepDone ? win32_error : 0}; }

// Closes the driver service handles on every way out of the sequence once they are opened.
struct DriverServiceHandles {
  DriverServiceHandles() = default;
  DriverServiceHandles(const DriverServiceHandles&) = delete;
  DriverServiceHandles& operator=(const DriverServiceHandles&) = delete;
  ~DriverServiceHandles() { CloseDriverServiceHandles(); }
};

// Steps 1 to 16. Returns at the first step that fails, with that step's outcome, once what the
// sequence holds (the argument vector, the service handles) is given back.
StepResult RunStartUp() {
  // 1. Configuration. Its failures come before the crash filter and end without a crash report.
  if (const StepResult result = LoadBootstrapData(); result.failed()) return result;

  // 2. Crash filter: from here on every failure and every crash ends in a crash report.
  StartStackOverflowRunner();
  SetUnhandledExceptionFilter(OnUnhandledException);

  // 3 to 5. Crash handler initialisation, reporter options and start.
  if (const StepResult result = StartCrashReporting(); result.failed()) return result;

  // 6. Install-path check.
  if (const StepResult result = CheckInstallPath(); result.failed()) return result;

  // 7. Arguments.
  Arguments arguments;
  if (const StepResult result = SplitCommandLine(arguments); result.failed()) return result;

  // 8. Previous game instance.
  if (HasPreviousGameArgument(arguments)) {
    if (const StepResult result = WaitForPreviousGame(arguments.vector[3]); result.failed()) return result;
    arguments.forwarded = arguments.vector + 4;
    arguments.forwarded_count = arguments.count - 4;
  }

  // 9. Single instance.
  if (const StepResult result = ClaimSingleInstance(); result.failed()) return result;

  // 10. Driver service handles. The open has stored its error in win32_error.
  const DriverServiceHandles service_handles;
  if (const StepResult result = WithStoredError(OpenDriverService()); result.failed()) return result;

  // 11. Digest verification. On success the game file stays held until the game is started.
  if (const StepResult result = WithLastError(VerifyDigests(arguments.game_path())); result.failed()) return result;

  // 12. Service stop. Giving up after its time limit, the wait has stored its error in win32_error.
  if (const StepResult result = WithStoredError(StopDriverServiceUntilStopped()); result.failed()) return result;

  // 13. Service start.
  if (const StepResult result = WithLastError(StartDriverService()); result.failed()) return result;

  // 14. Game launch. The checked game file is held until the game process exists, and the
  // driver service stays started on the failure path.
  const StepResult launch =
      WithLastError(LaunchGame(arguments.game_path(), arguments.forwarded, arguments.forwarded_count));
  ReleaseVerifiedGameFile();
  if (launch.failed()) return launch;

  // 15. Game instance watch.
  WatchGameInstances();

  // 16. End: one stop request without a wait, then the handles.
  StopDriverService();
  return kStepSucceeded;
}

int RunLauncher() {
  const StepResult result = RunStartUp();
  if (result.failed()) RaiseFailure(result);
  return static_cast<int>(kRunComplete);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: system DLLs from the system folder only. Should it fail, the
  // DLLs loaded later still name the system folder themselves.
  RestrictDllSearchToSystemFolder();
  // A stack overflow on this thread still leaves the crash path room to write its summary.
  KeepStackForTheCrashPath();
  NameLauncherThread(kMainThreadName);
  // 0. The log, before every other step: "bootstrapper.log" in the current directory, appended to
  // and shared with other launchers; a log that does not open leaves the run without one, and so
  // does a link (or a second hard link) at the name, which counts as the open failing.
  const UniqueFile log(nofollow::OpenFileNoFollow(L"bootstrapper.log", FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nofollow::Disposition::kOpenAlways));
  SetLogSink(log.get());
  const int exit_code = RunLauncher();
  SetLogSink(INVALID_HANDLE_VALUE);
  return exit_code;
}
