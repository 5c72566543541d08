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

// The launcher's failure `code` in words, for the person who reads its crash report; null for a
// code that is none of the launcher's own (an exception the system raised). 0xFFFFFFFE stands for
// two failures, so its words name both.
inline const wchar_t* LauncherFailureInWords(uint32_t code) {
  switch (code) {
    case kFailureServiceMissing: return L"the driver service does not exist";
    case kFailureAccessDenied: return L"access was denied";
    case kFailureServiceOther: return L"the driver service could not be opened or started";
    case kFailureServiceManager: return L"the service control manager could not be opened";
    case kFailureFileNotFound: return L"a file was not found";
    case kFailurePathNotFound: return L"a path was not found or is not a valid name";
    case kFailureGameNotCreated: return L"the game could not be started";
    case kFailureNoMemory: return L"memory could not be obtained";
    case kFailureDigestMismatch: return L"the game or the driver's program is not the one shipped (digest mismatch)";
    case kFailureRefusedInstallFolder: return L"the game is installed in the Desktop, temp or Downloads folder";
    case kFailureNeedsElevation: return L"the launcher needs to run as administrator";
    case kFailureGeneral: return L"the configuration, the arguments, a previous game or a second launcher";
    case kFailureCrashHandlerSetup: return L"the crash handler could not be set up, or a digest could not be computed";
    case kFailureCrashHandlerStart: return L"the crash handler did not start";
    default: return nullptr;
  }
}

// The launcher's failure `code` by name, as a crash server files it (a tag, an annotation): one word
// after the code's constant; null for a code that is none of the launcher's own. 0xFFFFFFFE names
// both failures that share it.
inline const char* LauncherFailureName(uint32_t code) {
  switch (code) {
    case kFailureServiceMissing: return "ServiceMissing";
    case kFailureAccessDenied: return "AccessDenied";
    case kFailureServiceOther: return "ServiceOther";
    case kFailureServiceManager: return "ServiceManager";
    case kFailureFileNotFound: return "FileNotFound";
    case kFailurePathNotFound: return "PathNotFound";
    case kFailureGameNotCreated: return "GameNotCreated";
    case kFailureNoMemory: return "NoMemory";
    case kFailureDigestMismatch: return "DigestMismatch";
    case kFailureRefusedInstallFolder: return "RefusedInstallFolder";
    case kFailureNeedsElevation: return "NeedsElevation";
    case kFailureGeneral: return "General";
    case kFailureCrashHandlerSetup: return "CrashHandlerSetupOrDigest";
    case kFailureCrashHandlerStart: return "CrashHandlerStart";
    default: return nullptr;
  }
}
