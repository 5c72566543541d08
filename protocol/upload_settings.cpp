#include "upload_settings.h"

#include <windows.h>

#include <cwctype>

#include "path_text.h"

namespace {

constexpr DWORD kValueChars = 4096;
// The studio's settings are a few lines; anything larger is not read.
constexpr uint64_t kMaxIniBytes = 1024 * 1024;

// The settings file's lines, by section, in file order.
struct IniFile {
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> sections;
};

bool IsIniBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring TrimmedIni(const std::wstring& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && IsIniBlank(text[start])) ++start;
  while (end > start && IsIniBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::wstring Widened(const std::string& bytes, size_t start, UINT code_page, DWORD flags) {
  if (start >= bytes.size()) return {};
  const int length = static_cast<int>(bytes.size() - start);
  const int chars = MultiByteToWideChar(code_page, flags, bytes.data() + start, length, nullptr, 0);
  if (chars <= 0) return {};
  std::wstring text(static_cast<size_t>(chars), L'\0');
  MultiByteToWideChar(code_page, flags, bytes.data() + start, length, &text[0], chars);
  return text;
}

// The file's text: UTF-16 with its byte-order mark; UTF-8 with or without one; else, as the profile
// API reads a file without a mark, the ANSI code page.
std::wstring DecodeIniBytes(const std::string& bytes) {
  if (bytes.size() >= 2 && (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0)) {
    const bool big_endian = bytes[0] == '\xFE';
    std::wstring text;
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
      const unsigned char first = static_cast<unsigned char>(bytes[at]);
      const unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
      text += static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    }
    return text;
  }
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return Widened(bytes, 3, CP_UTF8, 0);
  if (bytes.empty()) return {};
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) > 0) {
    return Widened(bytes, 0, CP_UTF8, 0);
  }
  return Widened(bytes, 0, CP_ACP, 0);
}

// Read as the profile API reads it: "[section]" lines, "key=value" lines, names without regard to
// case; but decoded as above, which the profile API does not do for UTF-8.
IniFile ReadIniFile(const std::wstring& path) {
  IniFile ini;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ini;
  std::string bytes;
  LARGE_INTEGER size = {};
  if (GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) <= kMaxIniBytes) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty() && (!ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr))) read = 0;
    bytes.resize(read);
  }
  CloseHandle(file);
  const std::wstring text = DecodeIniBytes(bytes);
  std::vector<std::wstring>* lines = nullptr;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(L"\r\n", at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = TrimmedIni(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == L'[') {
      const size_t close = line.find(L']');
      const std::wstring name = TrimmedIni(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
      lines = nullptr;
      for (auto& section : ini.sections) {
        if (pathtext::Lowered(section.first) == pathtext::Lowered(name)) lines = &section.second;
      }
      if (lines == nullptr) {
        ini.sections.emplace_back(name, std::vector<std::wstring>());
        lines = &ini.sections.back().second;
      }
      continue;
    }
    if (lines != nullptr) lines->push_back(line);
  }
  return ini;
}

const std::vector<std::wstring>* SectionLines(const IniFile& ini, const wchar_t* section) {
  for (const auto& entry : ini.sections) {
    if (pathtext::Lowered(entry.first) == pathtext::Lowered(section)) return &entry.second;
  }
  return nullptr;
}

// The first value of `key` in `section`, blanks around it removed, and a pair of quotes around it
// too, as the profile API does; empty when absent.
std::wstring ProfileText(const IniFile& ini, const wchar_t* section, const wchar_t* key) {
  const std::vector<std::wstring>* lines = SectionLines(ini, section);
  if (lines == nullptr) return {};
  for (const std::wstring& line : *lines) {
    const size_t equals = line.find(L'=');
    if (equals == std::wstring::npos || pathtext::Lowered(TrimmedIni(line.substr(0, equals))) != pathtext::Lowered(key)) {
      continue;
    }
    std::wstring value = TrimmedIni(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    if (value.size() >= kValueChars) value.resize(kValueChars - 1);
    return value;
  }
  return {};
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
  const IniFile ini = ReadIniFile(path);
  settings.url = ProfileText(ini, L"upload", L"url");
  while (!settings.url.empty() && settings.url.front() == L' ') settings.url.erase(0, 1);

  struct Count {
    const wchar_t* key;
    uint64_t limit;
    uint64_t value;
  };
  Count counts[] = {{L"timeout_s", 3600, kDefaultTimeoutS},
                    {L"deadline_s", 86400, kDefaultDeadlineS},
                    {L"max_bytes", kMaxBytesLimit, kDefaultMaxBytes},
                    {L"gzip", 1, 1},
                    {L"resend", 1, 0}};
  for (Count& count : counts) {
    const std::wstring text = ProfileText(ini, L"upload", count.key);
    if (!text.empty() && !ParseCount(text, count.limit, &count.value)) {
      settings.notes.push_back(L"The setting [upload] " + std::wstring(count.key) + L"=" + text +
                               L" is not a whole number within its range; the default stays.");
    }
  }
  settings.timeout_s = counts[0].value == 0 ? kDefaultTimeoutS : static_cast<uint32_t>(counts[0].value);
  settings.deadline_s = static_cast<uint32_t>(counts[1].value);
  settings.max_bytes = counts[2].value;
  settings.gzip = counts[3].value != 0;
  settings.resend = counts[4].value != 0;
  const std::wstring server = ProfileText(ini, L"upload", L"server");
  if (!server.empty() && !ParseServerKind(server, &settings.server)) {
    settings.notes.push_back(L"The setting [upload] server=" + server +
                             L" names no known server (breakpad, sentry, socorro, bugsplat, backtrace); the "
                             L"Breakpad form stays.");
  }
  uint64_t dialog_timeout_s = kDefaultDialogTimeoutS;
  const std::wstring dialog_text = ProfileText(ini, L"dialog", L"timeout_s");
  if (!dialog_text.empty() && (!ParseCount(dialog_text, 3600, &dialog_timeout_s) || dialog_timeout_s == 0)) {
    dialog_timeout_s = kDefaultDialogTimeoutS;
    settings.notes.push_back(L"The setting [dialog] timeout_s=" + dialog_text +
                             L" is not a whole number from 1 to 3600; the default stays.");
  }
  settings.dialog_timeout_s = static_cast<uint32_t>(dialog_timeout_s);

  // The whole [fields] section, every line of it: the file's own bound (kMaxIniBytes) is the only one.
  static const std::vector<std::wstring> kNoLines;
  const std::vector<std::wstring>* lines = SectionLines(ini, L"fields");
  for (const std::wstring& line : lines != nullptr ? *lines : kNoLines) {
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
