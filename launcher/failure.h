// Launcher failure codes, the recorded Windows error, the launcher log and the one way to fail.
//
// A failure site logs its line first, then stores win32_error, then calls RaiseFailure.
#pragma once

#include <windows.h>

#include <cstdint>

// Launcher failure codes: the exception code of a raised failure and the process exit code.
constexpr uint32_t kRunComplete = 0;                   // returned only, never raised
constexpr uint32_t kFailureServiceMissing = 1;         // driver service does not exist (1060)
constexpr uint32_t kFailureAccessDenied = 2;           // access denied (5)
constexpr uint32_t kFailureServiceOther = 3;           // any other open/start failure of the service
constexpr uint32_t kFailureServiceManager = 4;         // the service control manager did not open
constexpr uint32_t kFailureFileNotFound = 5;           // file not found (2)
constexpr uint32_t kFailurePathNotFound = 6;           // path not found or invalid name (3, 123)
constexpr uint32_t kFailureGameNotCreated = 7;         // the game process was not created
constexpr uint32_t kFailureNoMemory = 8;               // memory was not obtained
constexpr uint32_t kFailureDigestMismatch = 9;         // no accepted digest matches
constexpr uint32_t kFailureRefusedInstallFolder = 11;  // Desktop, temp or Downloads install folder
constexpr uint32_t kFailureNeedsElevation = 12;        // elevation needed with a run-as-admin layer
constexpr uint32_t kFailureGeneral = 0xFFFFFFFF;       // configuration, arguments, previous game, single instance
constexpr uint32_t kFailureCrashHandlerSetup = 0xFFFFFFFE;  // library init/options; digest or service config
constexpr uint32_t kFailureCrashHandlerStart = 0xFFFFFFFD;  // the crash handler library did not start

// The Windows error recorded right before a failure is raised; info.json reports it.
extern DWORD win32_error;

// The open "bootstrapper.log", or INVALID_HANDLE_VALUE when the log is disabled for the run.
extern HANDLE log_file;

// Writes one line, "[pid] MM/DD/YY HH:MM:SS: " and the formatted message, with a single write.
// Returns the bytes written, 0 when the log is disabled, memory ran out or the write failed.
// The thread's last error is the same after the call as before it.
int LogMessage(const char* format, ...);

// Raises a non-continuable software exception whose code is `code`. Never returns.
[[noreturn]] void RaiseFailure(uint32_t code);
