// A report folder as the reporter leaves it, and a gzip body read back, for the delivery's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/form_parts.h"
#include "json/json_reader.h"
#include "safe_files.h"

// A fresh folder holding a report whose manifest the reporter's own code wrote: a minidump (or, with
// `full_dump`, a full dump), one copied file "game.log", a listed file that is missing, a file that
// is not listed, and data-file keys among which a profile path and "vo_upload_url".
std::wstring ReportFolder(bool full_dump);

// The same report of a failure the launcher raised: exception `code`, non-continuable (unless
// `noncontinuable` is false: an exception of that code raised by someone else), the build "2.3.4"
// as the host's product version, and the launcher's summary "info.json" copied with `summary` as
// its text.
std::wstring RaisedFailureReportFolder(uint32_t code, const std::string& summary, bool noncontinuable = true);

// The gzip stream `compressed` inflated, at most `size` bytes of it expected.
std::string Gunzip(const std::string& compressed, size_t size);

// The manifest of the report `folder`, read as the reporter reads it: through the held folder.
bool ReadManifestFile(const std::wstring& folder, JsonValue* manifest);

// The file `name` of the held `folder` as the form's file part `part_name` with the file name
// `filename`, opened as the upload opens its files, its size taken at the open.
FilePart FilePartOf(const safefiles::Folder& folder, const std::wstring& name, const std::string& part_name,
                    const std::string& filename);
