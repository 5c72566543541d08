// What a report sends: its form parts, read from the report folder as its manifest describes them.
//
// The fields come first (the data file's keys, then what the manifest tells of the host, the
// exception and the versions, then the settings' own [fields]), each with the player's profile
// folder taken out; then the minidump as "upload_file_minidump"; then every other copied file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "delivery/multipart.h"
#include "json/json_reader.h"

// `text` with the user's profile folder (and any "\Users\<name>" part) replaced, for a form field.
std::wstring WithoutProfilePath(const std::wstring& text, const std::wstring& profile);

// The form parts of the report in `folder` described by `manifest`: the fields, the report's id as
// "report_id" (and, with `sentry_event_id`, as "sentry[event_id]", which Sentry's minidump endpoint
// takes as the event's id), then the minidump as "upload_file_minidump", then (unless
// `minidump_only`) every other copied file under its name. A file that is missing, a link, or not a
// plain name of the folder is left out. A text field whose name is not ASCII is left out and logged
// (Socorro's collector takes ASCII names only); a file part's name has its other bytes
// percent-encoded, its file name stays UTF-8.
std::vector<FormPart> ReportParts(const std::wstring& folder, const JsonValue& manifest,
                                  const std::vector<std::pair<std::wstring, std::wstring>>& extra_fields,
                                  bool minidump_only, bool sentry_event_id = false);

// Whether the manifest says a minidump was written that is not (or no longer) a plain file of
// `folder`: such a report is not sent, as a server would take it without its dump.
bool NamedDumpMissing(const std::wstring& folder, const JsonValue& manifest);

// Whether `parts` lack the minidump that `manifest` says was written: it could not be read.
bool PartsLackNamedDump(const std::vector<FormPart>& parts, const JsonValue& manifest);

// Whether `path` (path and query of an upload URL) is Sentry's minidump endpoint,
// "/api/<project>/minidump/".
bool IsSentryMinidumpPath(const std::wstring& path);
