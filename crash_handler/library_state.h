// The library's process-wide state, its state guard and its log.
#pragma once

#include <windows.h>

#include <cstdint>

#include "crash_exception_info.h"
#include "crash_handler.h"

constexpr char kLibraryVersion[] = "0.24.1";  // this library
constexpr char kAppVersion[] = "0.21.4";      // the crash reporter version this library is built for

constexpr char kNotInitialisedMessage[] = "The library hasn't been successfully initialized before.\n";

// One instance, all zero at process start. Written before the crash handler thread starts,
// only read by it afterwards.
struct LibraryState {
  bool initialised;        // between a successful CrashHandler_Init and CrashHandler_Shutdown
  HANDLE crash_event;      // unnamed auto-reset event; null when there is none
  CrashHandlerLogCallback log_sink;  // null: the library logs nothing
  CrashHandlerThreadStartCallback thread_start_callback;
  CrashHandlerThreadExitCallback thread_exit_callback;
};
extern LibraryState library_state;

// Zero until a crash; its address is on the reporter's command line. Never freed.
extern CrashExceptionInfo crash_exception_info;

// True when the library is initialised (forInitialisation false) or not initialised (true);
// otherwise logs the misuse at level 3 and returns false.
bool CheckLibraryState(bool forInitialisation);

// Formats into a 1024-byte buffer on the caller's stack (longer texts are cut to 1023 bytes) and
// hands the line to the host's callback. Formats nothing when there is no callback.
void CrashHandlerLog(uint8_t level, const char* format, ...);

// One front end per level.
void LogTrace(const char* format, ...);    // 0
void LogInfo(const char* format, ...);     // 1
void LogWarning(const char* format, ...);  // 2: a problem the library works around
void LogError(const char* format, ...);    // 3
