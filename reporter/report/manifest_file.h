// The manifest on disk: read back whole, and (re)written so that nobody ever sees half of one.
#pragma once

#include <string>

#include "json/json_reader.h"
#include "safe_files.h"

// The name a manifest is written under before it is renamed to "manifest.json".
constexpr wchar_t kManifestTemporaryName[] = L"manifest.json.new";

// Reads "manifest.json" of the held report `folder`, opened relative to its handle, only as a
// regular file with one link. False when it is absent, a link, or not a whole JSON object; the
// last error then says which (the open's, ERROR_FILE_TOO_LARGE past the bound, ERROR_INVALID_DATA
// for no whole JSON object).
bool ReadManifestIn(const safefiles::Folder& folder, JsonValue* manifest);

// Writes `text` as "manifest.json" in the held `folder`: first whole under the temporary name,
// created new relative to the folder's handle, then renamed through its own handle (over the old
// one when `replace`), so that a reader, or a reporter killed meanwhile, sees the old text or the
// new one whole, and a report without its manifest is one still being written. Logs a failure.
bool WriteManifestInFolder(const safefiles::Folder& folder, const std::string& text, bool replace);
