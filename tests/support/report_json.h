// Reading the JSON files of a crash report in tests (info.json, datafile.json, manifest.json): held
// to strict JSON by a check of its own (strict_json.h), then read with the reporter's reader. A
// program linked with this also holds, after each case, every "manifest.json" under the case's own
// test folders to strict JSON.
#pragma once

#include <string>

#include "json/json_reader.h"

namespace testfiles {

// The file's value; a case fails when the file is not strict JSON.
JsonValue ReadStrictJson(const std::wstring& path);

// A case that plants a manifest that is not JSON on purpose names it here: the check after the
// case passes it by.
void PlantedManifest(const std::wstring& path);

// The text of member `key` (a string's value or a number as written), or "(no key)".
std::string Text(const JsonValue& object, const char* key);

}  // namespace testfiles
