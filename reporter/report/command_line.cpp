#include "report/command_line.h"

#include <cerrno>
#include <cmath>
#include <cwchar>
#include <cwctype>

#include "command_line_to_argv.h"

namespace {

enum class ValueKind : uint8_t { kSwitch, kUInt32, kUInt64, kFloat, kText };

// One row of the host's option table, in the host's order; exactly one member pointer is set.
struct OptionRow {
  const wchar_t* name;
  ValueKind kind;
  std::wstring ReporterOptions::*text;
  uint32_t ReporterOptions::*uint32;
  uint64_t ReporterOptions::*uint64;
  float ReporterOptions::*real;
  bool ReporterOptions::*flag;
};

constexpr OptionRow Text(const wchar_t* name, std::wstring ReporterOptions::*member) {
  return {name, ValueKind::kText, member, nullptr, nullptr, nullptr, nullptr};
}
constexpr OptionRow UInt32(const wchar_t* name, uint32_t ReporterOptions::*member) {
  return {name, ValueKind::kUInt32, nullptr, member, nullptr, nullptr, nullptr};
}
constexpr OptionRow UInt64(const wchar_t* name, uint64_t ReporterOptions::*member) {
  return {name, ValueKind::kUInt64, nullptr, nullptr, member, nullptr, nullptr};
}
constexpr OptionRow Real(const wchar_t* name, float ReporterOptions::*member) {
  return {name, ValueKind::kFloat, nullptr, nullptr, nullptr, member, nullptr};
}
constexpr OptionRow Switch(const wchar_t* name, bool ReporterOptions::*member) {
  return {name, ValueKind::kSwitch, nullptr, nullptr, nullptr, nullptr, member};
}

using R = ReporterOptions;
const OptionRow kOptionTable[kOptionCount] = {
    Text(L"--project", &R::project),
    UInt32(L"--engine_pid", &R::engine_pid),
    Text(L"--engine_build", &R::engine_build),
    Text(L"--engine_exec_name", &R::engine_exec_name),
    UInt32(L"--engine_changelist", &R::engine_changelist),
    UInt64(L"--exception_info_addr", &R::exception_info_addr),
    Text(L"--shared_mutex_name", &R::shared_mutex_name),
    Text(L"--folder_crashreport", &R::folder_crashreport),
    Text(L"--folder_temp", &R::folder_temp),
    Text(L"--fullpath_datafile", &R::fullpath_datafile),
    Text(L"--fullpath_kiva_launcher", &R::fullpath_kiva_launcher),
    Text(L"--used_version_lib", &R::used_version_lib),
    Text(L"--used_version_app", &R::used_version_app),
    Text(L"--time_code", &R::time_code),
    Real(L"--throttle_dev", &R::throttle_dev),
    Real(L"--throttle_prod", &R::throttle_prod),
    UInt32(L"--titleid_dev", &R::titleid_dev),
    UInt32(L"--titleid_prod", &R::titleid_prod),
    Text(L"--first_party", &R::first_party),
    Text(L"--first_party_project", &R::first_party_project),
    Switch(L"--opt-allow_crash_upload", &R::allow_crash_upload),
    Switch(L"--opt-allow_dump_generation", &R::allow_dump_generation),
    Switch(L"--opt-allow_popup_display", &R::allow_popup_display),
    Switch(L"--opt-allow_popup_config_display", &R::allow_popup_config_display),
    Switch(L"--opt-wfh_build", &R::wfh_build),
    Switch(L"--opt-perfbot", &R::perfbot),
    Switch(L"--opt-packaged_build", &R::packaged_build),
    Switch(L"--opt-force_fulldump", &R::force_fulldump),
    Switch(L"--opt-allow_old_crashes_reupload", &R::allow_old_crashes_reupload),
    Switch(L"--opt-enable_save_telem_events_feature", &R::enable_save_telem_events_feature),
};

bool LooksLikeOption(const wchar_t* argument) { return argument[0] == L'-' && argument[1] == L'-'; }

int FindOption(const wchar_t* name) {
  for (size_t i = 0; i < kOptionCount; ++i) {
    if (std::wcscmp(kOptionTable[i].name, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Decimal digits only (the host writes "%u"/"%llu"); a "0x" prefix is taken as hexadecimal for a
// hand-written line. No sign, no blanks, no overflow.
bool ParseUnsigned(const wchar_t* text, uint64_t limit, uint64_t* value) {
  unsigned base = 10;
  if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text += 2;
  }
  if (*text == L'\0') return false;
  uint64_t result = 0;
  for (; *text != L'\0'; ++text) {
    unsigned digit;
    if (*text >= L'0' && *text <= L'9') {
      digit = static_cast<unsigned>(*text - L'0');
    } else if (base == 16 && std::iswxdigit(*text)) {
      digit = static_cast<unsigned>(std::towlower(*text) - L'a' + 10);
    } else {
      return false;
    }
    if (result > (limit - digit) / base) return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

bool ParseFloat(const wchar_t* text, float* value) {
  if (*text == L'\0' || std::iswspace(*text)) return false;
  wchar_t* end = nullptr;
  errno = 0;
  const float result = std::wcstof(text, &end);
  if (end == text || *end != L'\0' || errno == ERANGE || !std::isfinite(result)) return false;
  *value = result;
  return true;
}

bool StoreValue(const OptionRow& row, const wchar_t* text, ReporterOptions* options) {
  uint64_t number = 0;
  switch (row.kind) {
    case ValueKind::kText:
      options->*row.text = text;
      return true;
    case ValueKind::kUInt32:
      if (!ParseUnsigned(text, UINT32_MAX, &number)) return false;
      options->*row.uint32 = static_cast<uint32_t>(number);
      return true;
    case ValueKind::kUInt64:
      if (!ParseUnsigned(text, UINT64_MAX, &number)) return false;
      options->*row.uint64 = number;
      return true;
    case ValueKind::kFloat:
      return ParseFloat(text, &(options->*row.real));
    case ValueKind::kSwitch:
      break;
  }
  return false;
}

}  // namespace

const wchar_t* OptionName(size_t index) { return index < kOptionCount ? kOptionTable[index].name : L""; }

ParseOutcome ParseArguments(int count, const wchar_t* const* arguments, ReporterOptions* options) {
  ParseOutcome outcome;
  int i = 1;
  // The program path, possibly split at its blanks when the host left it unquoted.
  while (i < count && !LooksLikeOption(arguments[i])) ++i;
  if (i > 1) outcome.notes.push_back(L"The program path came in " + std::to_wstring(i) + L" pieces (unquoted).");

  bool rejected[kOptionCount] = {};
  while (i < count) {
    const wchar_t* argument = arguments[i++];
    if (!LooksLikeOption(argument)) {
      outcome.notes.push_back(L"Ignored a value without an option: [" + std::wstring(argument) + L"].");
      continue;
    }
    const int index = FindOption(argument);
    if (index < 0) {
      // An unknown option may carry a value: skip the next argument too unless it is an option.
      std::wstring note = L"Ignored the unknown option " + std::wstring(argument);
      if (i < count && !LooksLikeOption(arguments[i])) note += L" with its value [" + std::wstring(arguments[i++]) + L"]";
      outcome.notes.push_back(note + L".");
      continue;
    }
    const OptionRow& row = kOptionTable[index];
    if (row.kind == ValueKind::kSwitch) {
      options->*row.flag = true;
      options->given[index] = true;
      continue;
    }
    // The host always writes a value after a value option, so the next argument is it, whatever
    // it looks like; only the end of the line (a cut line) leaves it without one.
    if (i >= count) {
      outcome.notes.push_back(L"The option " + std::wstring(row.name) + L" has no value (the line ends).");
      continue;
    }
    const wchar_t* value = arguments[i++];
    if (options->given[index] || rejected[index]) {
      outcome.notes.push_back(L"Ignored a repeated " + std::wstring(row.name) + L" [" + value + L"]; the first stays.");
      continue;
    }
    if (!StoreValue(row, value, options)) {
      rejected[index] = true;
      outcome.notes.push_back(L"Ignored a malformed value for " + std::wstring(row.name) + L": [" + value + L"].");
      continue;
    }
    options->given[index] = true;
  }

  for (size_t index = 0; index < kRequiredOptionCount; ++index) {
    if (!options->given[index]) outcome.missing.push_back(kOptionTable[index].name);
  }
  outcome.complete = outcome.missing.empty();
  return outcome;
}

ParseOutcome ParseCommandLine(const wchar_t* command_line, ReporterOptions* options) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvFromSystem(command_line, &count);
  if (arguments == nullptr) {
    ParseOutcome outcome;
    outcome.notes.push_back(L"CommandLineToArgvW failed (" + std::to_wstring(GetLastError()) + L").");
    for (size_t index = 0; index < kRequiredOptionCount; ++index) outcome.missing.push_back(kOptionTable[index].name);
    return outcome;
  }
  ParseOutcome outcome = ParseArguments(count, arguments, options);
  LocalFree(arguments);
  return outcome;
}

std::vector<std::wstring> SwitchesOn(const ReporterOptions& options) {
  std::vector<std::wstring> names;
  for (const OptionRow& row : kOptionTable) {
    if (row.kind == ValueKind::kSwitch && options.*row.flag) names.push_back(row.name);
  }
  return names;
}
