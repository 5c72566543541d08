// The manifest on disk: read back whole, and (re)written so that nobody ever sees half of one.
#pragma once

#include <string>

#include "json_reader.h"

// The name a manifest is written under before it is renamed to "manifest.json".
constexpr wchar_t kManifestTemporaryName[] = L"manifest.json.new";

// Reads `folder`\manifest.json. False when it is absent, a link, or not a whole JSON object.
bool ReadManifestFile(const std::wstring& folder, JsonValue* manifest);

// Writes `text` as `folder`\manifest.json: first whole under the temporary name (created new), then
// renamed over the old one, so that a reader, or a reporter killed meanwhile, sees the old text or
// the new one whole and a report without its manifest is one still being written. Logs a failure.
bool WriteManifestText(const std::wstring& folder, const std::string& text);

// The same for a manifest read back and changed.
bool WriteManifestFile(const std::wstring& folder, const JsonValue& manifest);
