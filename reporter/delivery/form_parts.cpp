#include "delivery/form_parts.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <set>

#include "failure_codes.h"
#include "log/reporter_log.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "report/crash_files.h"
#include "report/manifest.h"
#include "unique_handle.h"

namespace {

constexpr char kMinidumpField[] = "upload_file_minidump";
// So many fields left out are named in the log, one line each; the rest in one line: a data file of
// many keys makes no log of as many lines.
constexpr size_t kLoggedLeftOutFields = 32;
// Keys of the data file that never go out as a field: the endpoint may carry a key.
const char* const kUnsentKeys[] = {"vo_upload_url"};

// Whether `name` (from a manifest, which other programs of the player could have planted) is a plain
// file name inside the report folder: no path, no "..", nothing the report's own naming would change.
bool IsPlainReportName(const std::wstring& name) {
  return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos && name != L"." && name != L".." &&
         SafeFileName(name, name) == name;
}

// The report's file `name`, opened through the held folder (never a link, never a second hard link),
// with its size; false (logged) when it is left out.
bool OpenReportFile(const safefiles::Folder& folder, const std::string& name, FilePart* part) {
  const std::wstring wide = FromUtf8(name);
  part->file.reset(safefiles::OpenFileIn(folder, wide, GENERIC_READ, FILE_SHARE_READ));
  LARGE_INTEGER size = {};
  if (!part->file || !GetFileSizeEx(part->file.get(), &size) || size.QuadPart < 0) {
    const DWORD error = GetLastError();
    part->file.reset();
    ReporterLog(L"The report's file [%ls] is left out%ls (%lu).\n", wide.c_str(),
                error == nofollow::kLinkRefusedError ? L": it is a link or has more than one hard link" : L"", error);
    return false;
  }
  part->size = static_cast<uint64_t>(size.QuadPart);
  return true;
}

std::wstring ProfileFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

bool IsAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string FieldValue(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kNull: return "";
    case JsonValue::Kind::kBool: return value.boolean ? "true" : "false";
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString: return value.text;
    case JsonValue::Kind::kArray:
    case JsonValue::Kind::kObject: break;
  }
  // A nested value goes as compact JSON text.
  std::string out = value.kind == JsonValue::Kind::kArray ? "[" : "{";
  const size_t count = value.kind == JsonValue::Kind::kArray ? value.items.size() : value.members.size();
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    if (value.kind == JsonValue::Kind::kObject) {
      out += JsonQuote(value.members[i].first) + ":";
      const JsonValue& member = value.members[i].second;
      out += member.kind == JsonValue::Kind::kString ? JsonQuote(member.text) : FieldValue(member);
    } else {
      const JsonValue& item = value.items[i];
      out += item.kind == JsonValue::Kind::kString ? JsonQuote(item.text) : FieldValue(item);
    }
  }
  return out + (value.kind == JsonValue::Kind::kArray ? "]" : "}");
}

// Bound on the launcher's summary as read here: one line of eleven members whose texts are at most
// 31 bytes each (93 in UTF-8); far above what it writes.
constexpr DWORD kLargestSummaryBytes = 4096;
constexpr char kSummaryName[] = "info.json";
constexpr char kWin32ErrorKey[] = "\"win32_error\":";

// The launcher's recorded Windows error from the report's copy of its summary: the signed decimal
// after "win32_error". Empty when the report holds no summary or the value is no plain number (the
// summary is the launcher's, read as text, never trusted further).
std::string RecordedWin32Error(const safefiles::Folder& folder, const JsonValue& manifest) {
  std::string stored;
  for (const JsonValue& file : manifest.Member("files").items) {
    if (file.TextOf("zipname") == kSummaryName && file.FlagOf("copied")) stored = file.TextOf("file");
  }
  if (stored.empty() || !IsPlainReportName(FromUtf8(stored))) return {};
  const UniqueFile file(safefiles::OpenFileIn(folder, FromUtf8(stored), GENERIC_READ, FILE_SHARE_READ));
  char text[kLargestSummaryBytes + 1] = {};
  DWORD read = 0;
  if (!file || !ReadFile(file.get(), text, kLargestSummaryBytes, &read, nullptr)) {
    ReporterLog(L"The report's summary [%ls] could not be read (%lu); its Windows error is not sent.\n",
                FromUtf8(stored).c_str(), GetLastError());
    return {};
  }
  const std::string summary(text, read);
  const size_t key = summary.find(kWin32ErrorKey);
  if (key == std::string::npos) return {};
  size_t at = summary.find_first_not_of(' ', key + sizeof kWin32ErrorKey - 1);
  if (at == std::string::npos) return {};
  const size_t start = at;
  if (summary[at] == '-') ++at;
  const size_t digits = at;
  // A signed 32-bit value has at most ten digits.
  while (at < summary.size() && at - digits < 11 && summary[at] >= '0' && summary[at] <= '9') ++at;
  const bool plain = at > digits && at - digits <= 10 && (at == summary.size() || summary[at] == ',' || summary[at] == '}');
  return plain ? summary.substr(start, at - start) : std::string();
}

}  // namespace

std::wstring WithoutProfilePath(const std::wstring& text, const std::wstring& profile) {
  // One pass each, over a text lower-cased once: the work grows with the text, whatever it holds.
  std::wstring out;
  if (profile.size() > 3) {
    const std::wstring folded_profile = pathtext::Lowered(profile);
    const std::wstring folded = pathtext::Lowered(text);
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = folded.find(folded_profile); at != std::wstring::npos; at = folded.find(folded_profile, from)) {
      out.append(text, from, at - from);
      out += L"%USERPROFILE%";
      from = at + folded_profile.size();
    }
    out.append(text, from, std::wstring::npos);
  } else {
    out = text;
  }
  // A profile elsewhere (another drive, another user): its user name goes too.
  static const wchar_t kUsers[] = L"\\users\\";
  constexpr size_t kUsersLength = sizeof kUsers / sizeof kUsers[0] - 1;
  const std::wstring folded = pathtext::Lowered(out);
  std::wstring scrubbed;
  scrubbed.reserve(out.size());
  size_t from = 0;
  for (size_t at = folded.find(kUsers); at != std::wstring::npos; at = folded.find(kUsers, from)) {
    const size_t start = at + kUsersLength;
    const size_t end = out.find_first_of(L"\\/\"", start);
    scrubbed.append(out, from, start - from);
    scrubbed += L"<user>";
    // The separator after the name may begin the next "\users\".
    from = end == std::wstring::npos ? out.size() : end;
  }
  scrubbed.append(out, from, std::wstring::npos);
  return scrubbed;
}

bool NamedDumpMissing(const safefiles::Folder& folder, const JsonValue& manifest) {
  const JsonValue& dump = manifest.Member("dump");
  if (!dump.FlagOf("written") || dump.TextOf("kind") == "full") return false;
  const std::wstring name = FromUtf8(dump.TextOf("file"));
  if (!IsPlainReportName(name)) return true;
  // Looked at as the body would open it: through the held folder, a plain file with one link.
  const UniqueFile file(safefiles::OpenFileIn(folder, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE));
  return !file;
}

bool FormLacksNamedDump(const ReportForm& form, const JsonValue& manifest) {
  const JsonValue& dump = manifest.Member("dump");
  if (!dump.FlagOf("written") || dump.TextOf("kind") == "full") return false;
  for (const FilePart& part : form.files) {
    if (part.name == kMinidumpField) return false;
  }
  return true;
}

bool IsSentryMinidumpPath(const std::wstring& path) {
  const std::wstring lowered = pathtext::Lowered(path.substr(0, path.find(L'?')));
  if (lowered.compare(0, 5, L"/api/") != 0) return false;
  size_t at = 5;
  while (at < lowered.size() && lowered[at] >= L'0' && lowered[at] <= L'9') ++at;
  return at > 5 && lowered.compare(at, 9, L"/minidump") == 0 && (at + 9 == lowered.size() || lowered[at + 9] == L'/');
}

bool SendsSentryEventId(ServerKind server, const std::wstring& path) {
  return server == ServerKind::kSentry || (server == ServerKind::kBreakpad && IsSentryMinidumpPath(path));
}

ReportForm ReportParts(const safefiles::Folder& folder, const JsonValue& manifest,
                       const std::vector<std::pair<std::wstring, std::wstring>>& extra_fields, bool minidump_only,
                       ServerKind server, bool sentry_event_id) {
  const std::wstring profile = ProfileFolder();
  ReportForm form;
  std::vector<FormPart>& parts = form.fields;
  auto leave_out = [&](const std::string& name, const std::string& why) {
    if (form.left_out.size() < kLoggedLeftOutFields) {
      ReporterLog(L"The field [%ls] is not sent: %hs.\n", FromUtf8(name).c_str(), why.c_str());
    }
    form.left_out.emplace_back(name, why);
  };
  auto field = [&](const std::string& name, const std::string& value) {
    if (!IsAscii(name)) {
      leave_out(name, "crash servers take field names in ASCII only");
      return;
    }
    FormPart part;
    part.name = name;
    part.data = ToUtf8(WithoutProfilePath(FromUtf8(value), profile));
    parts.push_back(std::move(part));
  };
  // The studio's [fields] and those its server implies are the studio's to say: a key of the data
  // file (which the player's programs can write) of the same name is left out, never sent before
  // them, where a server would take the first.
  std::set<std::string> studio_names;
  for (const auto& extra : extra_fields) studio_names.insert(ToUtf8(extra.first));
  for (const char* const* implied = PresetOf(server).implied_fields; *implied != nullptr; implied += 2) {
    studio_names.insert(implied[0]);
  }
  for (const auto& key : manifest.Member("crash_data").members) {
    if (std::find(std::begin(kUnsentKeys), std::end(kUnsentKeys), key.first) != std::end(kUnsentKeys)) continue;
    if (studio_names.count(key.first) != 0) {
      leave_out(key.first, "a key of the data file, and the studio's [fields] give it");
      continue;
    }
    field(key.first, FieldValue(key.second));
  }
  const size_t data_key_fields = parts.size();
  const JsonValue& host = manifest.Member("host");
  const JsonValue& exception = manifest.Member("exception");
  const JsonValue& versions = manifest.Member("versions");
  std::string time_code = manifest.TextOf("time_code");
  if (time_code.empty()) time_code = ToUtf8(pathtext::FileName(folder.path()));
  field("time_code", time_code);
  field("exception_code", exception.TextOf("code"));
  field("exception_address", exception.TextOf("address"));
  field("exe_name", host.TextOf("exe_name"));
  field("build_kind", host.TextOf("engine_build"));
  field("platform", host.TextOf("first_party"));
  field("version_library", versions.TextOf("library"));
  field("version_app", versions.TextOf("app_expected"));
  for (const auto& extra : extra_fields) field(ToUtf8(extra.first), ToUtf8(extra.second));
  for (const char* const* implied = PresetOf(server).implied_fields; *implied != nullptr; implied += 2) {
    const bool named = std::any_of(extra_fields.begin(), extra_fields.end(),
                                   [&](const auto& extra) { return ToUtf8(extra.first) == implied[0]; });
    if (!named) field(implied[0], implied[1]);
  }
  // What crashed, under the fields its server shows (server_preset.h): the build, the launcher
  // failure's name and the Windows error the launcher recorded for it.
  const ServerPreset& preset = PresetOf(server);
  auto unless_named = [&](const char* name, const std::string& value) {
    if (name == nullptr || value.empty()) return;
    const bool named = std::any_of(extra_fields.begin(), extra_fields.end(),
                                   [&](const auto& extra) { return ToUtf8(extra.first) == name; });
    if (!named) field(name, value);
  };
  unless_named(preset.version_field, versions.TextOf("product"));
  const std::string win32_error = RecordedWin32Error(folder, manifest);
  const uint32_t code = static_cast<uint32_t>(std::strtoul(exception.TextOf("code_value").c_str(), nullptr, 10));
  // A failure the launcher raised: one of its codes, non-continuable (as the dump's reason is told).
  const bool raised = exception.FlagOf("read") &&
                      (std::strtoul(exception.TextOf("flags").c_str(), nullptr, 16) & EXCEPTION_NONCONTINUABLE) != 0;
  const char* failure = raised ? LauncherFailureName(code) : nullptr;
  if (failure != nullptr && preset.win32_error_field == nullptr) {
    std::string notes = std::string(failure) + ": " + ToUtf8(LauncherFailureInWords(code));
    if (!win32_error.empty()) notes += " (win32_error " + win32_error + ")";
    unless_named(preset.failure_field, notes);
  } else if (failure != nullptr) {
    unless_named(preset.failure_field, failure);
  }
  if (preset.win32_error_field != nullptr) unless_named(preset.win32_error_field, win32_error);
  // The same id with every attempt: a server that took the body but whose answer was lost sees the
  // report again as the one it has.
  const std::string report_id = manifest.TextOf("report_id");
  if (!report_id.empty()) {
    field("report_id", report_id);
    if (sentry_event_id) {
      std::string hex;
      for (const char c : report_id) {
        if (c != '-') hex += c;
      }
      field("sentry[event_id]", hex);
    }
  }
  // What the player typed in the crash dialog of a debug build.
  const std::string comment = manifest.Member("upload").TextOf("player_comment");
  if (!comment.empty()) field(PresetOf(server).comment_field, comment);

  // Within their bound the fields all go; past it the data file's keys give way, from the last on,
  // never the studio's or the reporter's own.
  uint64_t field_bytes = 0;
  for (const FormPart& part : parts) field_bytes += part.name.size() + part.data.size();
  size_t first_left_out = data_key_fields;
  while (first_left_out > 0 && field_bytes > kMaxFormFieldsBytes) {
    --first_left_out;
    field_bytes -= parts[first_left_out].name.size() + parts[first_left_out].data.size();
    leave_out(parts[first_left_out].name, "the form's text fields would pass the " +
                                              std::to_string(kMaxFormFieldsBytes) + " bytes they may have in all");
  }
  parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(first_left_out),
              parts.begin() + static_cast<std::ptrdiff_t>(data_key_fields));
  if (form.left_out.size() > kLoggedLeftOutFields) {
    ReporterLog(L"%u more field(s) are not sent; the manifest counts them.\n",
                static_cast<unsigned>(form.left_out.size() - kLoggedLeftOutFields));
  }

  const JsonValue& dump = manifest.Member("dump");
  const std::string dump_file = dump.TextOf("file");
  if (dump.FlagOf("written") && IsPlainReportName(FromUtf8(dump_file)) && dump.TextOf("kind") != "full") {
    FilePart part;
    part.name = kMinidumpField;
    part.filename = dump_file;
    if (OpenReportFile(folder, dump_file, &part)) form.files.push_back(std::move(part));
  }
  if (minidump_only) return form;
  for (const JsonValue& file : manifest.Member("files").items) {
    const std::string name = file.TextOf("file");
    if (!file.FlagOf("copied") || !IsPlainReportName(FromUtf8(name)) || name == kMinidumpField) continue;
    FilePart part;
    part.name = AsciiPartName(AttachmentPartName(server, name));
    part.filename = name;
    if (OpenReportFile(folder, name, &part)) form.files.push_back(std::move(part));
  }
  return form;
}
