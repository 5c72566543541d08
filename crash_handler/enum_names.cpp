#include "enum_names.h"

#include <cstddef>
#include <cstdint>

#include "enumeration_names.h"

namespace {

template <size_t count>
const char* NameOf(const char* const (&names)[count], uint8_t value, const char* fallback) {
  return value < count ? names[value] : fallback;
}

}  // namespace

const char* GetEngineBuildName(CrashHandlerEngineBuild value) { return EngineBuildName(static_cast<uint8_t>(value)); }

const char* GetFirstPartyName(CrashHandlerEngineFirstParty value) { return FirstPartyName(static_cast<uint8_t>(value)); }

const char* GetArchiveTargetName(CrashHandlerArchiveTarget value) {
  static const char* const names[] = {"all_dumps", "minidump_only", "fulldump_only"};
  return NameOf(names, static_cast<uint8_t>(value), "invalid archive target");
}

const char* GetPriorityName(CrashHandlerPriority value) {
  static const char* const names[] = {"mandatory", "very_high", "high", "medium", "low", "very_low"};
  return NameOf(names, static_cast<uint8_t>(value), "invalid priority");
}

const char* GetParamTypeName(CrashHandlerParamType value) {
  static const char* const names[] = {"none",   "int32",  "int64",   "uint32",
                                      "uint64", "float",  "string",  "wstring",
                                      "CrashHandlerEngineBuild", "CrashHandlerEngineFirstParty"};
  return NameOf(names, static_cast<uint8_t>(value), "invalid");
}
