// The crash handler library: supervises the external crash reporter "bootstrappercrashhandler.exe"
// beside the host's executable and, on a crash, leaves it the data and signals it needs.
//
// A host calls, in this order: CrashHandler_Init, CrashHandler_CmdlineSetOptions, CrashHandler_Start
// on its start-up thread; on a crash, on the crashing thread: CrashHandler_AddCrashFile (per file),
// CrashHandler_GameCrashed, CrashHandler_SignalCrash, then CrashHandler_Shutdown.
// No operation throws; misuse and failures are reported as log lines at level 3.
//
// Log levels: 0 trace, 1 information, 2 a problem the library works around, 3 error.
// The log callback may be called from several threads at once; each line is formatted on the
// caller's own stack and is valid only during the call.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// ---- Enumerations (8-bit; values outside the listed ones are representable) ----

enum class CrashHandlerEngineBuild : uint8_t { Debug = 0, Development = 1, Release = 2, Ship = 3, PublicShip = 4 };

enum class CrashHandlerEngineFirstParty : uint8_t { Kiva = 1, Steam = 2 };

enum class CrashHandlerArchiveTarget : uint8_t { AllDumps = 0, MinidumpOnly = 1, FulldumpOnly = 2 };

enum class CrashHandlerPriority : uint8_t { Mandatory = 0, VeryHigh = 1, High = 2, Medium = 3, Low = 4, VeryLow = 5 };

// The kind of value of a crash reporter command-line option.
enum class CrashHandlerParamType : uint8_t {
  None = 0,  // a switch, present or absent
  Int32 = 1,
  Int64 = 2,
  UInt32 = 3,
  UInt64 = 4,
  Float = 5,
  String = 6,   // 8-bit text
  WString = 7,  // wide text
  EngineBuild = 8,
  EngineFirstParty = 9,
};

// ---- Records the host hands to the library ----

using CrashHandlerLogCallback = void (*)(uint8_t level, const char* text);
using CrashHandlerThreadProcedure = void (*)();
using CrashHandlerThreadStartCallback = bool (*)(CrashHandlerThreadProcedure procedure);
using CrashHandlerThreadExitCallback = void (*)();

// Read only during CrashHandler_Init; the library keeps copies of the callbacks, not the record.
struct CrashHandlerInitInfo {
  CrashHandlerLogCallback log_callback;                    // required: without it Init fails
  CrashHandlerThreadStartCallback thread_start_callback;   // starts a thread running the procedure
  CrashHandlerThreadExitCallback thread_exit_callback;     // last action of the crash handler thread
  CrashHandlerEngineBuild engine_build;                    // "--engine_build"
  CrashHandlerEngineFirstParty first_party;                // "--first_party"
  const char* first_party_project;                         // "--first_party_project"; null fails Init
};

// The optional switches of the crash reporter, each nonzero for "on".
struct CrashHandlerCmdlineOptions {
  uint8_t allow_popup_display;               // "--opt-allow_popup_display"
  uint8_t allow_crash_upload;                // "--opt-allow_crash_upload"
  uint8_t allow_dump_generation;             // "--opt-allow_dump_generation"
  uint8_t reserved;                          // never read by the library
  uint8_t wfh_build;                         // "--opt-wfh_build"
  uint8_t perfbot;                           // "--opt-perfbot"
  uint8_t force_fulldump;                    // "--opt-force_fulldump"
  uint8_t allow_popup_config_display;        // "--opt-allow_popup_config_display"
  uint8_t packaged_build;                    // "--opt-packaged_build"
  uint8_t allow_old_crashes_reupload;        // "--opt-allow_old_crashes_reupload"
  uint8_t enable_save_telem_events_feature;  // "--opt-enable_save_telem_events_feature"
};
static_assert(sizeof(CrashHandlerCmdlineOptions) == 11, "CrashHandlerCmdlineOptions is eleven bytes");

// A file for the crash reporter to attach. A new record holds the defaults below.
struct CrashHandlerCrashFile {
  char zipname[64] = {};      // the file's name in the crash report archive
  wchar_t fullpath[260] = {};  // the file's full path on disk
  bool mark_delete = false;
  CrashHandlerPriority priority = CrashHandlerPriority::VeryLow;
  CrashHandlerArchiveTarget archive_target = CrashHandlerArchiveTarget::FulldumpOnly;
};
static_assert(sizeof(wchar_t) == 2, "wide texts are UTF-16");
static_assert(offsetof(CrashHandlerCrashFile, zipname) == 0, "CrashHandlerCrashFile layout");
static_assert(offsetof(CrashHandlerCrashFile, fullpath) == 64, "CrashHandlerCrashFile layout");
static_assert(offsetof(CrashHandlerCrashFile, mark_delete) == 584, "CrashHandlerCrashFile layout");
static_assert(offsetof(CrashHandlerCrashFile, priority) == 585, "CrashHandlerCrashFile layout");
static_assert(offsetof(CrashHandlerCrashFile, archive_target) == 586, "CrashHandlerCrashFile layout");
static_assert(sizeof(CrashHandlerCrashFile) == 588, "CrashHandlerCrashFile layout");

// The crash data keys of "datafile.json", by id; each has one fixed type (noted).
enum class CrashHandlerDataKey : uint16_t {
  BuildMachine = 0,            // string
  ErrorMessage = 1,            // wstring
  VoTitleId = 2,               // uint32
  VoEnvName = 3,               // string
  VoUploadUrl = 4,             // string
  UserId = 5,                  // uint64
  PaxId = 6,                   // uint64
  TelemThrottle = 7,           // float
  ProcstatsGen = 8,            // bool
  ScreenCapture = 9,           // bool
  Window = 10,                 // uint64
  PopupExceptionMessage = 11,  // wstring
  ScanRepairButton = 12,       // bool
  OldCrashesReupload = 13,     // bool
  SessionId = 14,              // uint64
  ExecRun = 15,                // bool
  SessionStart = 16,           // bool
  Runtime = 17,                // uint64
  CrashSignature = 18,         // string
  Gamemode = 19,               // string
  SysError = 20,               // uint32
  ExceptionCode = 21,          // uint64
  DcontextProject = 22,        // string
  DcontextGamemode = 23,       // string
  DcontextProducer = 24,       // string
};

// ---- Operations ----

// Initialises the library. True when it is initialised after the call (also when it already was).
// False for a null record, a null log callback, a required option not set or no crash event.
bool CrashHandler_Init(const CrashHandlerInitInfo* info);

// Ends the library's initialised state and closes the crash event; the crash handler thread and
// the reporter are left alone. Before initialisation: logs the misuse and changes nothing.
void CrashHandler_Shutdown();

// Sets the reporter switches that are on. False before initialisation, for a null record, or when
// a switch was already set (it is then left off the command line).
bool CrashHandler_CmdlineSetOptions(const CrashHandlerCmdlineOptions* options);

// Checks the reporter's executable, creates the shared mutex and the reporter's ready event, starts
// the crash handler thread through the host's callback and waits until that thread owns the mutex.
// False before initialisation, with a null thread callback, when the reporter's executable is not
// found, when either object is not a new one of this run (its name exists already, 183, or holds
// another kind of object, 6: another process made it; the last error is the creation's), when the
// thread was not started, or when it could not take the new mutex (another process owned it first:
// 183) or did not within 30 s (258); each logged with its error.
bool CrashHandler_Start();

// Copies a file record into the crash file list (at most 25). False for a null record or a full list.
bool CrashHandler_AddCrashFile(const CrashHandlerCrashFile* crashFile);

// Leaves the empty evidence file "~crashed" in the temp folder (always, first), then records the
// crash for the reporter. False before initialisation or for null pointers (the file is still made).
bool CrashHandler_GameCrashed(EXCEPTION_POINTERS* pointers, uint32_t threadId);

// Writes "datafile.json" and wakes the crash handler thread; returns when the reporter has taken
// over or after 3 s + 300 s. Without a crash event it logs that and returns at once. Called on the
// crash handler thread itself (its own crash), it makes that thread's hand-over there and returns.
void CrashHandler_SignalCrash();

// Writes the path of `name` in this process's temp folder into `buffer` (creating the folder on
// first use). False when the path was cut to `capacity` characters (it is still terminated), and
// false with an empty buffer when there is no temp folder (see GetTempFolder).
bool BuildTempFilePath(wchar_t* buffer, size_t capacity, const char* name);

// Opens the file `name` in this process's temp folder relative to the folder's held handle, never
// by its path: created when missing, emptied only once it is known to be itself (no link, one
// hard link). INVALID_HANDLE_VALUE with the last error set, and always without a temp folder.
HANDLE OpenTempFile(const char* name, DWORD access, DWORD share);

// Crash data key values, one setter per type. Each returns false (and logs) when the key's type is
// another one; texts longer than the key's storage are cut. Usable at any time, no initialisation needed.
bool CrashHandler_SetDataBool(CrashHandlerDataKey key, bool value);
bool CrashHandler_SetDataUInt32(CrashHandlerDataKey key, uint32_t value);
bool CrashHandler_SetDataUInt64(CrashHandlerDataKey key, uint64_t value);
bool CrashHandler_SetDataFloat(CrashHandlerDataKey key, float value);
bool CrashHandler_SetDataString(CrashHandlerDataKey key, const char* text);
bool CrashHandler_SetDataWString(CrashHandlerDataKey key, const wchar_t* text);
