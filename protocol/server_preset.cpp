#include "server_preset.h"

#include "path_text.h"

namespace {

const char* const kNone[] = {nullptr};
// Antenna's throttler discards a report without a product it supports.
const char* const kSocorroRequired[] = {"ProductName", nullptr};
// BugSplat files a crash under its database, application and version, the ones the symbols use.
const char* const kBugSplatRequired[] = {"database", "product", "version", nullptr};
const char* const kBugSplatImplied[] = {"format", "minidump", nullptr};

// The player's comment goes under the name a server shows as one: Socorro's "Comments" annotation,
// BugSplat's "userDescription"; the others keep it as a field of its own name.
//
// What crashed goes where each server files it: Crashpad's "ver" annotation for Breakpad's form;
// Sentry's release and two tags (searchable, shown beside the event); Socorro's annotations in its
// own CamelCase; BugSplat's version and its free-text "notes", which carries the error too;
// Backtrace's attributes, which any other field becomes.
const ServerPreset kPresets[] = {
    {ServerKind::kBreakpad, L"breakpad", "", kNone, kNone, "user_comment", "ver", "failure", "win32_error"},
    {ServerKind::kSentry, L"sentry", "", kNone, kNone, "user_comment", "sentry[release]", "sentry[tags][failure]",
     "sentry[tags][win32_error]"},
    {ServerKind::kSocorro, L"socorro", "", kSocorroRequired, kNone, "Comments", "Version", "LauncherFailure",
     "Win32Error"},
    {ServerKind::kBugSplat, L"bugsplat", "", kBugSplatRequired, kBugSplatImplied, "userDescription", "version", "notes",
     nullptr},
    // Backtrace ignores a file part not named "attachment_<name>".
    {ServerKind::kBacktrace, L"backtrace", "attachment_", kNone, kNone, "user_comment", "version", "failure",
     "win32_error"},
};

std::wstring Widened(const char* text) {
  std::wstring wide;
  for (; *text != '\0'; ++text) wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
  return wide;
}

}  // namespace

const ServerPreset& PresetOf(ServerKind kind) {
  for (const ServerPreset& preset : kPresets) {
    if (preset.kind == kind) return preset;
  }
  return kPresets[0];
}

bool ParseServerKind(const std::wstring& name, ServerKind* kind) {
  for (const ServerPreset& preset : kPresets) {
    if (pathtext::EqualIgnoringCase(name.c_str(), preset.name)) {
      *kind = preset.kind;
      return true;
    }
  }
  return false;
}

std::vector<std::string> MissingRequiredFields(ServerKind kind,
                                               const std::vector<std::pair<std::wstring, std::wstring>>& fields) {
  std::vector<std::string> missing;
  for (const char* const* name = PresetOf(kind).required; *name != nullptr; ++name) {
    // The servers match annotation names exactly, so the settings must too.
    const std::wstring wanted = Widened(*name);
    bool found = false;
    for (const auto& field : fields) found = found || (field.first == wanted && !field.second.empty());
    if (!found) missing.push_back(*name);
  }
  return missing;
}

std::string AttachmentPartName(ServerKind kind, const std::string& name) {
  return PresetOf(kind).attachment_prefix + name;
}
