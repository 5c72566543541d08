#include "delivery/server_answer.h"

#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include <algorithm>

#include "json/json_reader.h"
#include "log/reporter_log.h"

namespace {

constexpr uint32_t kMaxBackoffS = 60;
constexpr uint64_t kMaxRetryAfterS = 24 * 3600;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(const std::string& text, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (at + i >= text.size() || LowerAscii(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text) {
  size_t start = 0;
  // A UTF-8 byte-order mark some servers put first.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < text.size() && IsBlank(text[start])) ++start;
  size_t end = text.size();
  while (end > start && IsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits, or the 32 digits alone.
bool IsUuid(const std::string& text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), IsHex);
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

// An id as servers write them: letters, digits, '-', '_', '.', at most 128 of them.
bool IsIdToken(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
  });
}

// The length of the UTF-8 character starting at `at`, or 0 when the bytes there are no UTF-8.
size_t Utf8Length(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // C1 control characters are controls too.
  if (code >= 0x80 && code <= 0x9F) return 0;
  return length;
}

}  // namespace

AnswerVerdict JudgeAnswer(const HttpAnswer& answer) {
  if (!answer.answered) return AnswerVerdict::kRetry;
  const DWORD status = answer.status;
  if (status >= 200 && status <= 203) {
    if (answer.body.compare(0, 10, "Discarded=") == 0) return AnswerVerdict::kDiscarded;
    return IsHtmlAnswer(answer) ? AnswerVerdict::kRetry : AnswerVerdict::kDelivered;
  }
  if (status >= 300 && status <= 399) return AnswerVerdict::kMoved;
  if (status == 413) return AnswerVerdict::kTooLarge;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return AnswerVerdict::kRetry;
  return AnswerVerdict::kRefused;
}

const char* VerdictName(AnswerVerdict verdict) {
  switch (verdict) {
    case AnswerVerdict::kDelivered: return "delivered";
    case AnswerVerdict::kDiscarded: return "discarded";
    case AnswerVerdict::kTooLarge: return "too large";
    case AnswerVerdict::kRetry: return "to be retried";
    case AnswerVerdict::kRefused: return "refused";
    case AnswerVerdict::kMoved: return "moved, not followed";
  }
  return "";
}

bool IsHtmlAnswer(const HttpAnswer& answer) {
  std::string type;
  for (const wchar_t c : answer.content_type) type += c < 0x80 ? LowerAscii(static_cast<char>(c)) : '?';
  const std::string body = Trimmed(answer.body.substr(0, 1024));
  if (StartsWithIgnoringCase(body, 0, "<!doctype html") || StartsWithIgnoringCase(body, 0, "<html") ||
      StartsWithIgnoringCase(body, 0, "<head") || StartsWithIgnoringCase(body, 0, "<body")) {
    return true;
  }
  // Some collectors label their plain "CrashID=..." text/html: an id of a known form is an answer.
  const bool html_type = type.compare(0, 9, "text/html") == 0 || type.compare(0, 21, "application/xhtml+xml") == 0;
  return html_type && !ReportIdFromAnswer(answer.body).understood;
}

bool ClosedEarly(const HttpAnswer& answer) {
  if (answer.answered || answer.timed_out) return false;
  switch (answer.error) {
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case ERROR_NETNAME_DELETED:
    case ERROR_BROKEN_PIPE:
      return true;
    default:
      return false;
  }
}

std::string CleanedAnswerText(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8Length(text, at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7F))) {
      if (out.size() + 1 > kAnswerTextLimit) break;
      out += '?';
      ++at;
      continue;
    }
    if (out.size() + length > kAnswerTextLimit) break;
    out.append(text, at, length);
    at += length;
  }
  return out;
}

std::string AnswerFirstLine(const std::string& body) {
  const std::string text = Trimmed(body);
  return CleanedAnswerText(text.substr(0, text.find_first_of("\r\n")));
}

AnswerId ReportIdFromAnswer(const std::string& body) {
  AnswerId result;
  const std::string text = Trimmed(body);
  std::string id;
  if (text.compare(0, 8, "CrashID=") == 0) {
    id = Trimmed(text.substr(8, text.find_first_of("\r\n") == std::string::npos ? std::string::npos
                                                                                 : text.find_first_of("\r\n") - 8));
    if (!IsIdToken(id)) id.clear();
  } else if (!text.empty() && text[0] == '{') {
    JsonValue root;
    ReadJson(text, &root);
    if (root.kind == JsonValue::Kind::kObject) {
      for (const char* key : {"id", "_rxid", "crashId"}) {
        const JsonValue& value = root.Member(key);
        if ((value.kind == JsonValue::Kind::kString || value.kind == JsonValue::Kind::kNumber) && IsIdToken(value.text)) {
          id = value.text;
          break;
        }
      }
    }
  } else if (IsUuid(text)) {
    id = text;
  }
  if (id.empty()) return result;
  result.understood = true;
  result.id = CleanedAnswerText(id);
  return result;
}

std::string LocationSchemeAndHost(const std::wstring& location) {
  const size_t scheme_end = location.find(L"://");
  if (scheme_end == std::wstring::npos || scheme_end == 0 || scheme_end > 10) return {};
  const size_t host_start = scheme_end + 3;
  size_t host_end = location.find_first_of(L"/?#", host_start);
  if (host_end == std::wstring::npos) host_end = location.size();
  std::wstring authority = location.substr(host_start, host_end - host_start);
  // User information never goes to the log.
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority.erase(0, at + 1);
  if (authority.empty()) return {};
  return CleanedAnswerText(ToUtf8(location.substr(0, scheme_end + 3) + authority));
}

uint32_t BackoffSeconds(size_t attempt) {
  if (attempt == 0) return 0;
  if (attempt > 6) return kMaxBackoffS;
  return std::min<uint32_t>(1u << (attempt - 1), kMaxBackoffS);
}

uint64_t SecondsBeforeNextAttempt(const HttpAnswer& answer, size_t attempt) {
  uint64_t wait_s = BackoffSeconds(attempt);
  if (!answer.retry_after.empty()) {
    SYSTEMTIME utc = {};
    GetSystemTime(&utc);
    uint64_t asked = 0;
    if (RetryAfterSeconds(answer.retry_after, utc, &asked)) {
      wait_s = std::min(asked, kMaxRetryAfterS);
      ReporterLog(L"The crash server asks to wait %llu s before the next attempt.\n",
                  static_cast<unsigned long long>(wait_s));
    }
  }
  return wait_s;
}
