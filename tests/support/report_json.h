// Reading the JSON files of a crash report in tests (info.json, datafile.json, manifest.json): held
// to strict JSON by a check of its own (strict_json.h), then read with the reporter's reader.
#pragma once

#include <string>

#include "json/json_reader.h"

namespace testfiles {

// The file's value; a case fails when the file is not strict JSON.
JsonValue ReadStrictJson(const std::wstring& path);

// The text of member `key` (a string's value or a number as written), or "(no key)".
std::string Text(const JsonValue& object, const char* key);

}  // namespace testfiles
