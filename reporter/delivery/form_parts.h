// What a report sends: its form parts, read from the report folder as its manifest describes them.
//
// The fields come first (the data file's keys, then what the manifest tells of the host, the
// exception and the versions, then the settings' own [fields], then what crashed under the fields
// its server shows: the build's version, a raised failure's name and the launcher's Windows error
// from its summary, then the player's comment from the crash dialog), each with the player's profile folder taken out; then the minidump as
// "upload_file_minidump"; then every other copied file, under the part name its server wants
// (server_preset.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "delivery/multipart.h"
#include "json/json_reader.h"
#include "safe_files.h"
#include "server_preset.h"
#include "unique_handle.h"

// `text` with the user's profile folder (and any "\Users\<name>" part) replaced, for a form field.
std::wstring WithoutProfilePath(const std::wstring& text, const std::wstring& profile);

// A file part, opened through the held report folder; read only when the body is built.
struct FilePart {
  std::string name;      // the part's name, ASCII (other bytes percent-encoded)
  std::string filename;  // UTF-8
  UniqueFile file;       // a regular file of the report with one link, opened for reading
  uint64_t size = 0;     // its size when opened: what the body takes of it
};

// The form's text fields in all take at most this many bytes (names and values): as much as a
// manifest may hold. Past it the data file's keys (which the profile scrub can make longer) are
// left out from the last on; the studio's [fields] and the reporter's own always go.
constexpr uint64_t kMaxFormFieldsBytes = 16ull * 1024 * 1024;

// A report's form: the text fields, then the file parts.
struct ReportForm {
  std::vector<FormPart> fields;
  std::vector<FilePart> files;  // the minidump first
  std::vector<std::pair<std::string, std::string>> left_out;  // fields not sent: name and why (logged)
};

// The form of the report in the held `folder` described by `manifest`: the fields, then those
// `server` implies unless the extra ones name them, then the version, failure and error under the
// preset's fields for them unless the extra ones name those (the error read from the report's copy
// of "info.json", as text, and sent only as a plain signed number), the report's id as "report_id" (and, with
// `sentry_event_id`, as "sentry[event_id]", which Sentry's minidump endpoint takes as the event's
// id), then the minidump as "upload_file_minidump", then (unless `minidump_only`) every other copied
// file under its name as `server` wants it. A data file's key that the studio's `extra_fields` (or
// the fields `server` implies) also name is left out, and so are keys past kMaxFormFieldsBytes;
// every field left out is logged and named in the form's `left_out` with the reason, a text field
// whose name is not ASCII too (Socorro's collector takes ASCII names only). Each file is opened
// relative to the folder's handle, and only as a regular file with one link that is no link; a file
// that is missing, refused, or not a plain name of the folder is left out (logged). A file part's
// name has its other bytes percent-encoded, its file name stays UTF-8.
ReportForm ReportParts(const safefiles::Folder& folder, const JsonValue& manifest,
                       const std::vector<std::pair<std::wstring, std::wstring>>& extra_fields, bool minidump_only,
                       ServerKind server = ServerKind::kBreakpad, bool sentry_event_id = false);

// Whether the manifest says a minidump was written that is not (or no longer) a plain file of the
// held `folder`: such a report is not sent, as a server would take it without its dump.
bool NamedDumpMissing(const safefiles::Folder& folder, const JsonValue& manifest);

// Whether `form` lacks the minidump that `manifest` says was written: it could not be opened.
bool FormLacksNamedDump(const ReportForm& form, const JsonValue& manifest);

// Whether `path` (path and query of an upload URL) is Sentry's minidump endpoint,
// "/api/<project>/minidump/".
bool IsSentryMinidumpPath(const std::wstring& path);

// Whether a report sent to `server` at `path` carries its id as Sentry's event id: with server=sentry
// always; with the default Breakpad form when the URL is Sentry's minidump endpoint (settings written
// before the presets); never for a server named otherwise, which would keep it as a stray field.
bool SendsSentryEventId(ServerKind server, const std::wstring& path);
