// The reporter's delivery settings, "bootstrappercrashhandler.ini" beside its executable, and the
// rules an upload URL must meet: read by the reporter, written and shown by bootstrapdata.exe with
// this same reader.
//
//   [upload]
//   url=https://crash.example.com/submit   the endpoint, and the only one: nothing else names it
//   timeout_s=30                             one attempt, connection to answer
//   deadline_s=120                           all attempts of one delivery pass
//   max_bytes=20971520                       the body before compression, at most 2^32 - 1
//   gzip=1                                   the whole body gzip-compressed
//   server=breakpad                          the form shaped for a server (server_preset.h)
//   resend=0                                 1: every start sends what earlier runs left unsent
//   [fields]
//   name=value                               extra form fields sent with every report
//   [dialog]
//   timeout_s=300                            the crash dialog of a debug build closes on its own
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server_preset.h"

constexpr wchar_t kUploadSettingsName[] = L"bootstrappercrashhandler.ini";

constexpr uint32_t kDefaultTimeoutS = 30;
constexpr uint32_t kDefaultDeadlineS = 120;
constexpr uint64_t kDefaultMaxBytes = 20ull * 1024 * 1024;
// A body's length goes to WinHTTP as a DWORD.
constexpr uint64_t kMaxBytesLimit = 0xFFFFFFFFull;
constexpr uint32_t kDefaultDialogTimeoutS = 300;

struct UploadSettings {
  bool file_found = false;  // the settings file exists
  std::wstring url;         // as written; empty when none is named
  uint32_t timeout_s = kDefaultTimeoutS;
  uint32_t deadline_s = kDefaultDeadlineS;
  uint64_t max_bytes = kDefaultMaxBytes;
  bool gzip = true;
  ServerKind server = ServerKind::kBreakpad;
  bool resend = false;  // the studio's choice: a later start sends reports left pending or retry_later
  uint32_t dialog_timeout_s = kDefaultDialogTimeoutS;  // 1 to 3600
  std::vector<std::pair<std::wstring, std::wstring>> fields;  // [fields], in file order
  std::vector<std::wstring> notes;                            // malformed values that kept their default
};

// Reads the settings file at `path` as the profile API reads an ini file, in UTF-8 (with or without
// a byte-order mark), UTF-16 with its mark, or else the ANSI code page. A missing file gives
// `file_found` false.
UploadSettings ReadUploadSettings(const std::wstring& path);

// The settings file's path: beside the running executable.
std::wstring UploadSettingsPath();

// An upload URL taken apart, once it is allowed.
struct UploadUrl {
  bool allowed = false;
  std::wstring refusal;  // why not, when not allowed (safe to log)
  bool https = false;
  std::wstring host;      // without brackets for an IPv6 literal
  uint16_t port = 0;
  std::wstring path;      // path and query, at least "/"
};

// Allowed: https:// to any host; http:// only to a loopback host (127.0.0.0/8, localhost, [::1]).
// Anything else (other schemes, user names in the URL, malformed hosts or ports) is refused.
// Opens no connection and resolves no name.
UploadUrl CheckUploadUrl(const std::wstring& url);

// The URL as it may appear in a log: scheme, host and port only. Keys ride in the query (Sentry's
// sentry_key) or in the path (Backtrace's submission token), so a path other than "/" shows as
// "/***" and the query and any user information never show.
std::wstring UrlForLog(const std::wstring& url);
