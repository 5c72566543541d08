#include "delivery/upload_settings.h"

#include <windows.h>

#include <cwctype>

#include "path_text.h"

namespace {

constexpr DWORD kValueChars = 4096;
constexpr DWORD kSectionChars = 65536;

std::wstring ProfileText(const std::wstring& path, const wchar_t* section, const wchar_t* key) {
  std::wstring value(kValueChars, L'\0');
  const DWORD length = GetPrivateProfileStringW(section, key, L"", &value[0], kValueChars, path.c_str());
  value.resize(length);
  while (!value.empty() && (value.back() == L' ' || value.back() == L'\t')) value.pop_back();
  return value;
}

// A whole unsigned decimal number within `limit`; false leaves `*out` alone.
bool ParseCount(const std::wstring& text, uint64_t limit, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value > limit) return false;
  *out = value;
  return true;
}

bool IsLoopbackHost(const std::wstring& host) {
  const std::wstring name = pathtext::Lowered(host);
  if (name == L"localhost" || name == L"::1") return true;
  // 127.0.0.0/8 as four dotted decimal numbers, each 0 to 255.
  int parts = 0;
  size_t at = 0;
  uint64_t first = 0;
  while (at <= name.size()) {
    const size_t dot = name.find(L'.', at);
    const std::wstring part = name.substr(at, dot == std::wstring::npos ? std::wstring::npos : dot - at);
    uint64_t value = 0;
    if (part.empty() || part.size() > 3 || !ParseCount(part, 255, &value)) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::wstring::npos) break;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

bool IsHostName(const std::wstring& host) {
  if (host.empty() || host.size() > 253) return false;
  for (const wchar_t c : host) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                       c == L'-' || c == L'.';
    if (!plain) return false;
  }
  return host.front() != L'.' && host.front() != L'-';
}

}  // namespace

UploadSettings ReadUploadSettings(const std::wstring& path) {
  UploadSettings settings;
  settings.file_found = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!settings.file_found) return settings;
  settings.url = ProfileText(path, L"upload", L"url");
  while (!settings.url.empty() && settings.url.front() == L' ') settings.url.erase(0, 1);

  struct Count {
    const wchar_t* key;
    uint64_t limit;
    uint64_t value;
  };
  Count counts[] = {{L"timeout_s", 3600, kDefaultTimeoutS},
                    {L"deadline_s", 86400, kDefaultDeadlineS},
                    {L"max_bytes", kMaxBytesLimit, kDefaultMaxBytes},
                    {L"gzip", 1, 1}};
  for (Count& count : counts) {
    const std::wstring text = ProfileText(path, L"upload", count.key);
    if (!text.empty() && !ParseCount(text, count.limit, &count.value)) {
      settings.notes.push_back(L"The setting [upload] " + std::wstring(count.key) + L"=" + text +
                               L" is not a whole number within its range; the default stays.");
    }
  }
  settings.timeout_s = counts[0].value == 0 ? kDefaultTimeoutS : static_cast<uint32_t>(counts[0].value);
  settings.deadline_s = static_cast<uint32_t>(counts[1].value);
  settings.max_bytes = counts[2].value;
  settings.gzip = counts[3].value != 0;
  uint64_t dialog_timeout_s = kDefaultDialogTimeoutS;
  const std::wstring dialog_text = ProfileText(path, L"dialog", L"timeout_s");
  if (!dialog_text.empty() && (!ParseCount(dialog_text, 3600, &dialog_timeout_s) || dialog_timeout_s == 0)) {
    dialog_timeout_s = kDefaultDialogTimeoutS;
    settings.notes.push_back(L"The setting [dialog] timeout_s=" + dialog_text +
                             L" is not a whole number from 1 to 3600; the default stays.");
  }
  settings.dialog_timeout_s = static_cast<uint32_t>(dialog_timeout_s);

  // The whole [fields] section: "key=value" texts, each ended by a null, the list by a second one.
  std::wstring section(kSectionChars, L'\0');
  const DWORD length = GetPrivateProfileSectionW(L"fields", &section[0], kSectionChars, path.c_str());
  section.resize(length);
  for (size_t at = 0; at < section.size();) {
    const size_t end = section.find(L'\0', at);
    const std::wstring line = section.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    at = end == std::wstring::npos ? section.size() : end + 1;
    const size_t equals = line.find(L'=');
    if (line.empty() || line[0] == L';' || equals == std::wstring::npos || equals == 0) continue;
    std::wstring key = line.substr(0, equals);
    std::wstring value = line.substr(equals + 1);
    while (!key.empty() && key.back() == L' ') key.pop_back();
    while (!value.empty() && value.front() == L' ') value.erase(0, 1);
    if (!key.empty()) settings.fields.emplace_back(key, value);
  }
  return settings;
}

std::wstring UploadSettingsPath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  const size_t slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + kUploadSettingsName;
}

UploadUrl CheckUploadUrl(const std::wstring& url) {
  UploadUrl result;
  auto refuse = [&result](const wchar_t* why) {
    result.refusal = why;
    return result;
  };
  for (const wchar_t c : url) {
    if (c <= L' ' || c >= 0x7F) return refuse(L"the URL holds blanks, control or non-ASCII characters");
  }
  const size_t scheme_end = url.find(L"://");
  if (scheme_end == std::wstring::npos) return refuse(L"the URL has no scheme");
  const std::wstring scheme = pathtext::Lowered(url.substr(0, scheme_end));
  if (scheme == L"https") {
    result.https = true;
  } else if (scheme != L"http") {
    return refuse(L"only https:// (or http:// to a loopback host) is allowed");
  }
  const size_t authority_start = scheme_end + 3;
  const size_t path_start = url.find_first_of(L"/?#", authority_start);
  const std::wstring authority = url.substr(authority_start, path_start == std::wstring::npos ? std::wstring::npos
                                                                                              : path_start - authority_start);
  if (authority.find(L'@') != std::wstring::npos) return refuse(L"the URL carries user information");
  std::wstring host;
  std::wstring port_text;
  if (!authority.empty() && authority[0] == L'[') {
    const size_t close = authority.find(L']');
    if (close == std::wstring::npos) return refuse(L"the URL's IPv6 host is not closed");
    host = authority.substr(1, close - 1);
    const std::wstring rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != L':') return refuse(L"the URL's host is malformed");
      port_text = rest.substr(1);
    }
    for (const wchar_t c : host) {
      if (!std::iswxdigit(c) && c != L':' && c != L'.') return refuse(L"the URL's IPv6 host is malformed");
    }
    if (host.empty()) return refuse(L"the URL has no host");
  } else {
    const size_t colon = authority.find(L':');
    host = authority.substr(0, colon);
    if (colon != std::wstring::npos) port_text = authority.substr(colon + 1);
    if (!IsHostName(host)) return refuse(L"the URL's host is missing or malformed");
  }
  uint64_t port = result.https ? 443 : 80;
  if (!port_text.empty() || (!authority.empty() && authority.back() == L':')) {
    if (!ParseCount(port_text, 65535, &port) || port == 0) return refuse(L"the URL's port is malformed");
  }
  if (!result.https && !IsLoopbackHost(host)) {
    return refuse(L"plain http:// is allowed only to a loopback host (127.0.0.0/8, localhost, [::1])");
  }
  std::wstring path = path_start == std::wstring::npos ? L"/" : url.substr(path_start);
  const size_t fragment = path.find(L'#');
  if (fragment != std::wstring::npos) path.resize(fragment);
  if (path.empty() || path[0] != L'/') path = L"/" + path;
  result.allowed = true;
  result.host = host;
  result.port = static_cast<uint16_t>(port);
  result.path = path;
  return result;
}

std::wstring UrlForLog(const std::wstring& url) {
  const UploadUrl parts = CheckUploadUrl(url);
  if (!parts.allowed) {
    const size_t scheme_end = url.find(L"://");
    return scheme_end == std::wstring::npos || scheme_end > 10 ? L"(an unusable URL)"
                                                              : url.substr(0, scheme_end) + L"://***";
  }
  std::wstring text = (parts.https ? L"https://" : L"http://");
  text += parts.host.find(L':') != std::wstring::npos ? L"[" + parts.host + L"]" : parts.host;
  text += L":" + std::to_wstring(parts.port);
  text += parts.path == L"/" ? L"/" : L"/***";
  return text;
}
