// The crash servers the reporter knows by name ("[upload] server=" in the settings file), and what
// each one's documentation asks of a minidump upload beyond the Breakpad form.
//
//   breakpad   the Breakpad/Crashpad form as it is (the default)
//   sentry     Sentry's minidump endpoint: "upload_file_minidump", every other file an attachment
//   socorro    Socorro's collector (Antenna): needs a ProductName annotation
//   bugsplat   BugSplat's Crashpad endpoint: needs database, product and version; "format=minidump"
//   backtrace  Backtrace: files other than the minidump are read only as "attachment_<name>"
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class ServerKind { kBreakpad, kSentry, kSocorro, kBugSplat, kBacktrace };

struct ServerPreset {
  ServerKind kind;
  const wchar_t* name;               // as written after "server="
  const char* attachment_prefix;     // before each attached file's part name; "" for the file's own name
  const char* const* required;       // [fields] names the server refuses a report without, ends with nullptr
  const char* const* implied_fields; // name, value pairs sent unless [fields] names them, ends with nullptr
  const char* comment_field;         // the field of the player's comment from the crash dialog
  // Where the server shows what crashed, each sent unless [fields] names it: the build's product
  // version, the launcher failure's name and the launcher's recorded Windows error (null: told
  // inside the failure's field, for a server with one free-text field for both).
  const char* version_field;
  const char* failure_field;
  const char* win32_error_field;
};

// The preset of `kind`.
const ServerPreset& PresetOf(ServerKind kind);

// The kind named `name` (any case). False leaves `*kind` alone.
bool ParseServerKind(const std::wstring& name, ServerKind* kind);

// The names of `kind`'s required fields that `fields` lacks or leaves empty, in the preset's order.
std::vector<std::string> MissingRequiredFields(ServerKind kind,
                                               const std::vector<std::pair<std::wstring, std::wstring>>& fields);

// The part name of an attached file `name` of the report, as `kind` wants it.
std::string AttachmentPartName(ServerKind kind, const std::string& name);
