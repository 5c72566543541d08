#include "initialisation.h"

#include "cmdline_options.h"
#include "crash_handler.h"
#include "folders.h"
#include "library_state.h"

HANDLE CreateCrashEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

bool CrashHandler_Init(const CrashHandlerInitInfo* info) {
  if (library_state.initialised) {
    LogError("The library has already been initialized.\n");
    return true;
  }
  if (info == nullptr) return false;
  library_state.log_sink = info->log_callback;
  LogInfo("== Crash handler static library version used       : %hs ==\n", kLibraryVersion);
  LogInfo("== Crash handler external application version used : %hs ==\n", kAppVersion);
  CreateCrashReportFolders();

  if (info->log_callback != nullptr && InitOptions(*info)) {
    library_state.crash_event = CreateCrashEvent();
    if (library_state.crash_event == nullptr) {
      LogError("Impossible to create the crash handler event. ( Windows code %u )\n",
               static_cast<unsigned>(GetLastError()));
    } else {
      LogTrace("Crash handler event created.\n");
      library_state.thread_start_callback = info->thread_start_callback;
      library_state.thread_exit_callback = info->thread_exit_callback;
      LogInfo("Crash handler library successfully initialized.\n");
      library_state.initialised = true;
      return true;
    }
  }

  library_state.thread_start_callback = info->thread_start_callback;
  library_state.thread_exit_callback = info->thread_exit_callback;
  LogError("Due to a fatal error, the library can't be initialized correctly.\n");
  if (library_state.crash_event != nullptr) {
    CloseHandle(library_state.crash_event);
    library_state.crash_event = nullptr;
  }
  library_state.initialised = false;
  return false;
}

void CrashHandler_Shutdown() {
  if (!library_state.initialised) {
    LogError(kNotInitialisedMessage);
    return;
  }
  if (library_state.crash_event != nullptr) {
    CloseHandle(library_state.crash_event);
    library_state.crash_event = nullptr;
  }
  library_state.initialised = false;
}
