// The names of the two enumerations the configuration record carries, as the crash handler
// library writes them (reporter command line, "datafile.json") and the configuration tool shows
// and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// Engine builds 0 to 4.
constexpr const char* kEngineBuildNames[] = {"debug", "development", "release", "ship", "public_ship"};
constexpr const char* kInvalidEngineBuildName = "invalid build";
// First-party platforms: 1 and 2; 0 has no name of its own.
constexpr int32_t kFirstPartyKiva = 1;
constexpr int32_t kFirstPartySteam = 2;
constexpr const char* kInvalidFirstPartyName = "invalid first party";

// "debug" ... "public_ship", else "invalid build".
inline const char* EngineBuildName(uint32_t value) {
  return value < std::size(kEngineBuildNames) ? kEngineBuildNames[value] : kInvalidEngineBuildName;
}

// "kiva", "steam", else "invalid first party".
inline const char* FirstPartyName(int64_t value) {
  if (value == kFirstPartyKiva) return "kiva";
  if (value == kFirstPartySteam) return "steam";
  return kInvalidFirstPartyName;
}
