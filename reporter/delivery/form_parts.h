// What a report sends: its form parts, read from the report folder as its manifest describes them.
//
// The fields come first (the data file's keys, then what the manifest tells of the host, the
// exception and the versions, then the settings' own [fields]), each with the player's profile
// folder taken out; then the minidump as "upload_file_minidump"; then every other copied file, under
// the part name its server wants (server_preset.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "delivery/multipart.h"
#include "delivery/server_preset.h"
#include "json/json_reader.h"

// `text` with the user's profile folder (and any "\Users\<name>" part) replaced, for a form field.
std::wstring WithoutProfilePath(const std::wstring& text, const std::wstring& profile);

// The form parts of the report in `folder` described by `manifest`: the fields, then the minidump as
// "upload_file_minidump", then (unless `minidump_only`) every other copied file under its name as
// `server` wants it. The fields `server` implies follow the extra ones unless those name them.
// A file that is missing, a link, or not a plain name of the folder is left out.
std::vector<FormPart> ReportParts(const std::wstring& folder, const JsonValue& manifest,
                                  const std::vector<std::pair<std::wstring, std::wstring>>& extra_fields,
                                  bool minidump_only, ServerKind server = ServerKind::kBreakpad);
