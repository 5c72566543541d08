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
#include "system_library.h"

namespace {

// Windows error recorded when the command line names no game.
constexpr DWORD kMissingArgumentsError = 160;  // ERROR_BAD_ARGUMENTS

// The command line split: [0] launcher, [1] game path, then "--gamepid" and an id, or game arguments.
struct Arguments {
  LPWSTR* vector = nullptr;
  int count = 0;
  LPWSTR* forwarded = nullptr;  // the arguments passed on to the game
  int forwarded_count = 0;

  const wchar_t* game_path() const { return vector[1]; }
  void Release() {
    if (vector != nullptr) LocalFree(vector);
    vector = nullptr;
  }
};

Arguments SplitCommandLine() {
  Arguments arguments;
  arguments.vector = CommandLineToArgvW(GetCommandLineW(), &arguments.count);
  if (arguments.vector == nullptr || arguments.count < 2) {
    // No vector at all is the same refusal, with the system's own reason as the error.
    const DWORD error = arguments.vector == nullptr ? GetLastError() : kMissingArgumentsError;
    arguments.Release();
    LogMessage("Invalid number of arguments.\n");
    win32_error = error;
    RaiseFailure(kFailureGeneral);
  }
  arguments.forwarded = arguments.vector + 2;
  arguments.forwarded_count = arguments.count - 2;
  return arguments;
}

// Steps 3 to 5: the crash handler library, set up from the configuration, with its reporter started.
void StartCrashReporting() {
  CrashHandlerInitInfo info = {};
  info.log_callback = LogToDebugger;
  info.thread_start_callback = StartThread;
  info.thread_exit_callback = OnThreadExit;
  info.engine_build = static_cast<CrashHandlerEngineBuild>(bootstrap_data.engine_build);
  info.first_party = static_cast<CrashHandlerEngineFirstParty>(bootstrap_data.first_party_platform & 0xFF);
  info.first_party_project = bootstrap_data.first_party_project;  // lives as long as the process
  if (!CrashHandler_Init(&info)) {
    LogMessage("Failed to initialize crash handler\n");
    win32_error = GetLastError();
    RaiseFailure(kFailureCrashHandlerSetup);
  }

  CrashHandlerCmdlineOptions options = {};
  options.allow_popup_display = bootstrap_data.engine_build == 0 ? 1 : 0;  // debug builds only
  options.allow_crash_upload = 1;
  options.allow_dump_generation = 1;
  options.packaged_build = 1;
  if (!CrashHandler_CmdlineSetOptions(&options)) {
    LogMessage("Failed to initialize crash handler\n");
    win32_error = GetLastError();
    RaiseFailure(kFailureCrashHandlerSetup);
  }

  if (!CrashHandler_Start()) {
    LogMessage("Failed to start crash handler\n");
    win32_error = GetLastError();
    RaiseFailure(kFailureCrashHandlerStart);
  }
}

// "--gamepid" counts only right after the game path and only with a process id after it.
bool HasPreviousGameArgument(const Arguments& arguments) {
  return arguments.count >= 4 && _wcsicmp(arguments.vector[2], L"--gamepid") == 0;
}

// Claims the single-instance mutex named by the service; it stays owned until the process ends.
void ClaimSingleInstance() {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, bootstrap_data.service_name);
  if (mutex == nullptr) {
    const DWORD error = GetLastError();
    LogMessage("Failed to create mutex (%u).\n", error);
    win32_error = error;
    RaiseFailure(kFailureGeneral);
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    LogMessage("Bootstrapper process already exists.\n");
    win32_error = GetLastError();
    RaiseFailure(kFailureGeneral);
  }
}

int RunLauncher() {
  // 1. Configuration. Its failures come before the crash filter and end without a crash report.
  LoadBootstrapData();

  // 2. Crash filter: from here on every failure and every crash ends in a crash report.
  SetUnhandledExceptionFilter(OnUnhandledException);

  // 3 to 5. Crash handler initialisation, reporter options and start.
  StartCrashReporting();

  // 6. Install-path check.
  CheckInstallPath();

  // 7. Arguments.
  Arguments arguments = SplitCommandLine();

  // 8. Previous game instance.
  if (HasPreviousGameArgument(arguments)) {
    WaitForPreviousGame(arguments.vector[3]);
    arguments.forwarded = arguments.vector + 4;
    arguments.forwarded_count = arguments.count - 4;
  }

  // 9. Single instance.
  ClaimSingleInstance();

  // 10. Driver service handles. The open has stored win32_error itself.
  if (const uint32_t code = OpenDriverService()) {
    arguments.Release();
    RaiseFailure(code);
  }

  // 11. Digest verification. On success the game file stays held until the game is started.
  if (const uint32_t code = VerifyDigests(arguments.game_path())) {
    win32_error = GetLastError();
    CloseDriverServiceHandles();
    RaiseFailure(code);
  }

  // 12. Service stop. Giving up after its time limit, the wait has stored win32_error itself.
  if (const uint32_t code = StopDriverServiceUntilStopped()) {
    arguments.Release();
    CloseDriverServiceHandles();
    RaiseFailure(code);
  }

  // 13. Service start.
  if (const uint32_t code = StartDriverService()) {
    win32_error = GetLastError();
    arguments.Release();
    CloseDriverServiceHandles();
    RaiseFailure(code);
  }

  // 14. Game launch. The checked game file is held until the game process exists, and the
  // driver service stays started on the failure path.
  const uint32_t launch_result = LaunchGame(arguments.game_path(), arguments.forwarded, arguments.forwarded_count);
  ReleaseVerifiedGameFile();
  if (launch_result != kRunComplete) {
    arguments.Release();
    CloseDriverServiceHandles();
    win32_error = GetLastError();
    RaiseFailure(launch_result);
  }

  // 15. Game instance watch.
  WatchGameInstances();

  // 16. End: one stop request without a wait, then the handles.
  StopDriverService();
  arguments.Release();
  CloseDriverServiceHandles();
  return static_cast<int>(kRunComplete);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: system DLLs from the system folder only. Should it fail, the
  // DLLs loaded later still name the system folder themselves.
  RestrictDllSearchToSystemFolder();
  return RunLauncher();
}
