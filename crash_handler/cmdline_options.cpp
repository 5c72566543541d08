#include "cmdline_options.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "enum_names.h"
#include "folders.h"
#include "library_state.h"

namespace {

using Type = CrashHandlerParamType;

constexpr uint32_t kChangelist = 1;
constexpr float kThrottleDev = 1.0f;    // bits 0x3F800000
constexpr float kThrottleProd = 0.02f;  // the nearest single-precision value, bits 0x3CA3D70A
constexpr size_t kValueTextCapacity = 1100;  // one formatted option: name, quotes, escaped 260-character value

wchar_t app_command_line[kCommandLineCapacity];

// Applies steps 1 and 2 of the setter rule; true when the value may be stored.
bool AcceptValue(uint16_t id, Type type) {
  CmdlineOptionSlot& slot = cmdline_option_slots[id];
  const char* name = kCmdlineOptions[id].name;
  if (slot.state != kOptionUnset) {
    LogError(
        "The Argument '%hs' has already been given before. You can't init multiple times the same argument.\n",
        name);
    slot.state = kOptionRejected;
    return false;
  }
  if (slot.type != type) {
    LogError("Invalid parameter type given for initialization of '%hs'. ( Expected: %hs | Given: %hs )\n", name,
             GetParamTypeName(slot.type), GetParamTypeName(type));
    slot.state = kOptionRejected;
    return false;
  }
  slot.state = kOptionSet;
  return true;
}

// Appends `text` within the line's capacity; false when it was cut.
bool AppendText(wchar_t* line, size_t capacity, const wchar_t* text) {
  size_t length = wcslen(line);
  size_t i = 0;
  for (; text[i] != L'\0' && length + 1 < capacity; ++i) line[length++] = text[i];
  line[length] = L'\0';
  return text[i] == L'\0';
}

// Narrow texts are in the system's code page.
void Widen(const char* text, wchar_t* wide, size_t capacity) {
  wide[0] = L'\0';
  const int written = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(capacity));
  if (written <= 0) wide[0] = L'\0';
  wide[capacity - 1] = L'\0';
}

void AppendOption(const CmdlineOptionDef& row, const CmdlineOptionSlot& slot) {
  wchar_t name[kOptionNameCapacity] = {};
  Widen(row.name, name, kOptionNameCapacity);
  wchar_t piece[kValueTextCapacity] = {};
  wchar_t quoted[kOptionTextCapacity] = {};
  const wchar_t* quoted_text = nullptr;
  char number[64] = {};
  switch (slot.type) {
    case Type::None: break;
    case Type::Int32: snprintf(number, sizeof number, "%i", static_cast<int>(slot.value.int32_value)); break;
    case Type::Int64: snprintf(number, sizeof number, "%lli", static_cast<long long>(slot.value.int64_value)); break;
    case Type::UInt32: snprintf(number, sizeof number, "%u", static_cast<unsigned>(slot.value.uint32_value)); break;
    case Type::UInt64:
      snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(slot.value.uint64_value));
      break;
    case Type::Float: snprintf(number, sizeof number, "%f", static_cast<double>(slot.value.float_value)); break;
    case Type::String:
      Widen(slot.value.text, quoted, kOptionTextCapacity);
      quoted_text = quoted;
      break;
    case Type::WString: quoted_text = slot.value.wide_text; break;
    case Type::EngineBuild:
      Widen(GetEngineBuildName(static_cast<CrashHandlerEngineBuild>(slot.value.enum_value)), quoted,
            kOptionTextCapacity);
      quoted_text = quoted;
      break;
    case Type::EngineFirstParty:
      Widen(GetFirstPartyName(static_cast<CrashHandlerEngineFirstParty>(slot.value.enum_value)), quoted,
            kOptionTextCapacity);
      quoted_text = quoted;
      break;
    default: return;  // no other type reaches the line
  }
  AppendText(piece, kValueTextCapacity, L" ");
  AppendText(piece, kValueTextCapacity, name);
  if (number[0] != '\0') {
    wchar_t wide_number[64] = {};
    Widen(number, wide_number, 64);
    AppendText(piece, kValueTextCapacity, L" ");
    AppendText(piece, kValueTextCapacity, wide_number);
  } else if (quoted_text != nullptr) {
    AppendText(piece, kValueTextCapacity, L" ");
    AppendQuotedArgument(piece, kValueTextCapacity, quoted_text);
  }
  AppendText(app_command_line, kCommandLineCapacity, piece);
}

}  // namespace

const CmdlineOptionDef kCmdlineOptions[kOptionCount] = {
    {0, "--project", 0, Type::String},
    {1, "--engine_pid", 0, Type::UInt32},
    {2, "--engine_build", 0, Type::EngineBuild},
    {3, "--engine_exec_name", 0, Type::String},
    {4, "--engine_changelist", 0, Type::UInt32},
    {5, "--exception_info_addr", 0, Type::UInt64},
    {6, "--shared_mutex_name", 0, Type::String},
    {7, "--folder_crashreport", 0, Type::WString},
    {8, "--folder_temp", 0, Type::WString},
    {9, "--fullpath_datafile", 0, Type::WString},
    {10, "--fullpath_kiva_launcher", 0, Type::WString},
    {11, "--used_version_lib", 0, Type::String},
    {12, "--used_version_app", 0, Type::String},
    {13, "--time_code", 0, Type::String},
    {14, "--throttle_dev", 0, Type::Float},
    {15, "--throttle_prod", 0, Type::Float},
    {16, "--titleid_dev", 0, Type::UInt32},
    {17, "--titleid_prod", 0, Type::UInt32},
    {18, "--first_party", 0, Type::EngineFirstParty},
    {19, "--first_party_project", 0, Type::String},
    {20, "--opt-allow_crash_upload", 1, Type::None},
    {21, "--opt-allow_dump_generation", 1, Type::None},
    {22, "--opt-allow_popup_display", 1, Type::None},
    {23, "--opt-allow_popup_config_display", 1, Type::None},
    {24, "--opt-wfh_build", 1, Type::None},
    {25, "--opt-perfbot", 1, Type::None},
    {26, "--opt-packaged_build", 1, Type::None},
    {27, "--opt-force_fulldump", 1, Type::None},
    {28, "--opt-allow_old_crashes_reupload", 1, Type::None},
    {29, "--opt-enable_save_telem_events_feature", 1, Type::None},
};

CmdlineOptionSlot cmdline_option_slots[kOptionCount];

bool SetOptionFlag(uint16_t id) { return AcceptValue(id, Type::None); }

bool SetOptionUInt32(uint16_t id, uint32_t value) {
  if (!AcceptValue(id, Type::UInt32)) return false;
  cmdline_option_slots[id].value.uint32_value = value;
  return true;
}

bool SetOptionUInt64(uint16_t id, uint64_t value) {
  if (!AcceptValue(id, Type::UInt64)) return false;
  cmdline_option_slots[id].value.uint64_value = value;
  return true;
}

bool SetOptionFloat(uint16_t id, float value) {
  if (!AcceptValue(id, Type::Float)) return false;
  cmdline_option_slots[id].value.float_value = value;
  return true;
}

bool SetOptionString(uint16_t id, const char* text) {
  if (!AcceptValue(id, Type::String)) return false;
  char* stored = cmdline_option_slots[id].value.text;
  size_t length = 0;
  for (; text[length] != '\0' && length + 1 < kOptionTextCapacity; ++length) stored[length] = text[length];
  stored[length] = '\0';
  return true;
}

bool SetOptionWString(uint16_t id, const wchar_t* text) {
  if (!AcceptValue(id, Type::WString)) return false;
  wchar_t* stored = cmdline_option_slots[id].value.wide_text;
  size_t length = 0;
  for (; text[length] != L'\0' && length + 1 < kOptionTextCapacity; ++length) stored[length] = text[length];
  stored[length] = L'\0';
  return true;
}

bool SetOptionEngineBuild(uint16_t id, CrashHandlerEngineBuild value) {
  if (!AcceptValue(id, Type::EngineBuild)) return false;
  cmdline_option_slots[id].value.enum_value = static_cast<uint8_t>(value);
  return true;
}

bool SetOptionFirstParty(uint16_t id, CrashHandlerEngineFirstParty value) {
  if (!AcceptValue(id, Type::EngineFirstParty)) return false;
  cmdline_option_slots[id].value.enum_value = static_cast<uint8_t>(value);
  return true;
}

bool InitOptions(const CrashHandlerInitInfo& info) {
  for (size_t i = 0; i < kOptionCount; ++i) {
    CmdlineOptionSlot& slot = cmdline_option_slots[i];
    slot.state = kOptionUnset;
    slot.type = kCmdlineOptions[i].type;
    switch (slot.type) {
      case Type::Int32:
      case Type::Int64:
      case Type::UInt32:
      case Type::UInt64: slot.value.uint64_value = 0; break;
      case Type::Float: slot.value.float_value = 0.0f; break;
      case Type::EngineBuild: slot.value.enum_value = static_cast<uint8_t>(CrashHandlerEngineBuild::PublicShip); break;
      case Type::EngineFirstParty: slot.value.enum_value = 0; break;
      default: break;  // texts are left as they are; the unset state hides them
    }
  }

  bool all_set = true;
  all_set &= SetOptionString(kOptionProject, kProjectName);
  all_set &= SetOptionUInt32(kOptionEnginePid, GetCurrentProcessId());
  all_set &= SetOptionEngineBuild(kOptionEngineBuild, info.engine_build);
  all_set &= SetOptionString(kOptionEngineExecName, GetExecutableName());
  all_set &= SetOptionUInt32(kOptionEngineChangelist, kChangelist);
  all_set &= SetOptionUInt64(kOptionExceptionInfoAddr, reinterpret_cast<uintptr_t>(&crash_exception_info));
  all_set &= SetOptionString(kOptionSharedMutexName, GetSharedMutexName());
  all_set &= SetOptionWString(kOptionFolderCrashReport, GetCrashReportFolder());
  all_set &= SetOptionWString(kOptionFolderTemp, GetTempFolder());
  all_set &= SetOptionWString(kOptionFullpathDataFile, GetDataFilePath());
  all_set &= SetOptionWString(kOptionFullpathKivaLauncher, GetFirstPartyLauncherPath());
  all_set &= SetOptionString(kOptionUsedVersionLib, kLibraryVersion);
  all_set &= SetOptionString(kOptionUsedVersionApp, kAppVersion);
  all_set &= SetOptionString(kOptionTimeCode, GetTimeCode());
  all_set &= SetOptionFloat(kOptionThrottleDev, kThrottleDev);
  all_set &= SetOptionFloat(kOptionThrottleProd, kThrottleProd);
  all_set &= SetOptionUInt32(kOptionTitleIdDev, kTitleId);
  all_set &= SetOptionUInt32(kOptionTitleIdProd, kTitleId);
  all_set &= SetOptionFirstParty(kOptionFirstParty, info.first_party);
  if (info.first_party_project != nullptr) {
    all_set &= SetOptionString(kOptionFirstPartyProject, info.first_party_project);
  } else {
    all_set = false;
  }

  for (const CmdlineOptionDef& row : kCmdlineOptions) {
    if (row.optional == 0 && cmdline_option_slots[row.id].state != kOptionSet) {
      LogError("At least one required argument ( %hs ) isn't correctly set.\n", row.name);
      return false;
    }
  }
  return all_set;
}

bool CrashHandler_CmdlineSetOptions(const CrashHandlerCmdlineOptions* options) {
  if (!CheckLibraryState(false)) return false;
  if (options == nullptr) {
    LogError("The given pointer to %hs can't be equal to null.\n", "CrashHandler_CmdlineSetOptions");
    return false;
  }
  // In option order, except that the forced full dump (27) comes before the packaged build (26).
  const struct {
    uint8_t on;
    uint16_t id;
  } switches[] = {
      {options->allow_crash_upload, kOptionAllowCrashUpload},
      {options->allow_dump_generation, kOptionAllowDumpGeneration},
      {options->allow_popup_display, kOptionAllowPopupDisplay},
      {options->allow_popup_config_display, kOptionAllowPopupConfigDisplay},
      {options->wfh_build, kOptionWfhBuild},
      {options->perfbot, kOptionPerfbot},
      {options->force_fulldump, kOptionForceFulldump},
      {options->packaged_build, kOptionPackagedBuild},
      {options->allow_old_crashes_reupload, kOptionAllowOldCrashesReupload},
      {options->enable_save_telem_events_feature, kOptionEnableSaveTelemEventsFeature},
  };
  bool all_set = true;
  for (const auto& option : switches) {
    if (option.on != 0) all_set &= SetOptionFlag(option.id);
  }
  return all_set;
}

bool AppendQuotedArgument(wchar_t* line, size_t capacity, const wchar_t* text) {
  // Backslashes are literal except before a quote: a run of them is doubled before an inner
  // quote (which becomes \") and before the closing quote.
  wchar_t quoted[kValueTextCapacity] = {};
  size_t length = 0;
  const size_t room = kValueTextCapacity - 1;
  bool whole = true;
  auto put = [&](wchar_t c) {
    if (length < room) {
      quoted[length++] = c;
    } else {
      whole = false;
    }
  };
  put(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (text[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (text[i] == L'\0') {
      for (size_t b = 0; b < backslashes * 2; ++b) put(L'\\');
      break;
    }
    if (text[i] == L'"') {
      for (size_t b = 0; b < backslashes * 2 + 1; ++b) put(L'\\');
    } else {
      for (size_t b = 0; b < backslashes; ++b) put(L'\\');
    }
    put(text[i]);
  }
  put(L'"');
  quoted[length] = L'\0';
  return AppendText(line, capacity, quoted) && whole;
}

const wchar_t* BuildAppCommandLine() {
  if (app_command_line[0] != L'\0') return app_command_line;
  AppendText(app_command_line, kCommandLineCapacity, GetCrashHandlerAppPath());
  for (const CmdlineOptionDef& row : kCmdlineOptions) {
    if (cmdline_option_slots[row.id].state == kOptionSet) AppendOption(row, cmdline_option_slots[row.id]);
  }
  LogInfo("Generated command line: [%ls]\n", app_command_line);
  return app_command_line;
}
