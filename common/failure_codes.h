// The launcher's failure codes: the exception code of a raised failure and the process exit code.
// One list for the launcher, the configuration tool (whose verify exits with them), the tests and
// the benchmarks.
#pragma once

#include <cstdint>

constexpr uint32_t kRunComplete = 0;                   // a complete run; returned only, never raised
constexpr uint32_t kStepDone = 0;                      // a start-up step that succeeded: the run goes on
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
constexpr uint32_t kFailureCrashHandlerSetup = 0xFFFFFFFE;  // the crash handler library's init or options
constexpr uint32_t kFailureDigest = 0xFFFFFFFE;        // a digest computation or the service configuration failed
constexpr uint32_t kFailureCrashHandlerStart = 0xFFFFFFFD;  // the crash handler library did not start
