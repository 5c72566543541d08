// The crash reporter's command line: a fixed table of 30 typed options, one value slot each,
// and the line built from the set slots the first time the reporter is started.
//
// Every option may be given once: a second value or a value of the wrong type rejects the option
// (it is then left off the line). Nothing here is locked; the order of the calls protects it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash_handler.h"

constexpr size_t kOptionCount = 30;
constexpr size_t kOptionNameCapacity = 64;
constexpr size_t kOptionTextCapacity = 261;    // 260 characters and the terminator
constexpr size_t kCommandLineCapacity = 2048;  // 2047 characters and the terminator

// The title identifier of this game, passed as both "--titleid_dev" and "--titleid_prod".
constexpr uint32_t kTitleId = 0x4B4F5256;  // "KORV"

enum CmdlineOptionId : uint16_t {
  kOptionProject = 0,
  kOptionEnginePid,
  kOptionEngineBuild,
  kOptionEngineExecName,
  kOptionEngineChangelist,
  kOptionExceptionInfoAddr,
  kOptionSharedMutexName,
  kOptionFolderCrashReport,
  kOptionFolderTemp,
  kOptionFullpathDataFile,
  kOptionFullpathKivaLauncher,
  kOptionUsedVersionLib,
  kOptionUsedVersionApp,
  kOptionTimeCode,
  kOptionThrottleDev,
  kOptionThrottleProd,
  kOptionTitleIdDev,
  kOptionTitleIdProd,
  kOptionFirstParty,
  kOptionFirstPartyProject,
  kOptionAllowCrashUpload,  // 20
  kOptionAllowDumpGeneration,
  kOptionAllowPopupDisplay,
  kOptionAllowPopupConfigDisplay,
  kOptionWfhBuild,
  kOptionPerfbot,
  kOptionPackagedBuild,
  kOptionForceFulldump,
  kOptionAllowOldCrashesReupload,
  kOptionEnableSaveTelemEventsFeature,  // 29
};

struct CmdlineOptionDef {
  uint16_t id;  // equal to the row's position
  char name[kOptionNameCapacity];
  uint8_t optional;  // 0: every initialisation must set it
  CrashHandlerParamType type;
};

enum CmdlineOptionState : uint8_t { kOptionUnset = 0, kOptionSet = 1, kOptionRejected = 2 };

struct CmdlineOptionSlot {
  uint8_t state;  // CmdlineOptionState
  CrashHandlerParamType type;
  union {
    int32_t int32_value;
    int64_t int64_value;
    uint32_t uint32_value;
    uint64_t uint64_value;
    float float_value;
    uint8_t enum_value;
    char text[kOptionTextCapacity];
    wchar_t wide_text[kOptionTextCapacity];
  } value;
};

extern const CmdlineOptionDef kCmdlineOptions[kOptionCount];
extern CmdlineOptionSlot cmdline_option_slots[kOptionCount];

// Setters by the setter rule: false (and the slot rejected) for a second value or a wrong type.
// Texts are stored cut to 260 characters. `id` must be one of the table's ids.
bool SetOptionFlag(uint16_t id);
bool SetOptionUInt32(uint16_t id, uint32_t value);
bool SetOptionUInt64(uint16_t id, uint64_t value);
bool SetOptionFloat(uint16_t id, float value);
bool SetOptionString(uint16_t id, const char* text);
bool SetOptionWString(uint16_t id, const wchar_t* text);
bool SetOptionEngineBuild(uint16_t id, CrashHandlerEngineBuild value);
bool SetOptionFirstParty(uint16_t id, CrashHandlerEngineFirstParty value);

// Resets every slot, sets options 0 to 19 and checks the required ones. False when a setter
// failed, first_party_project is null, or a required option is not set (logged).
bool InitOptions(const CrashHandlerInitInfo& info);

// The reporter's command line, built and logged on the first call, the same text afterwards.
// Values in double quotes are escaped so that CommandLineToArgvW gives back exactly the text.
const wchar_t* BuildAppCommandLine();

// Appends `text` to the NUL-terminated `line` as one double-quoted argument, by the rules of
// CommandLineToArgvW. Cut to `capacity`; false when cut.
bool AppendQuotedArgument(wchar_t* line, size_t capacity, const wchar_t* text);
