#include "tool_support.h"

#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

#include "log_message.h"
#include "path_text.h"

namespace {

// Numbers beyond 8 bits would be cut: the crash handler library takes both values as 8 bits.
constexpr unsigned long kLargestEnumValue = 255;

constexpr wchar_t kTemporaryPrefix[] = L"bdt";  // GetTempFileNameW keeps three characters of it

// A line holds a path of up to 32,767 characters at most; a few such lines fit.
constexpr DWORD kLoaderLinesPipeSize = 1 << 20;

bool ParseSmallNumber(const std::wstring& text, unsigned long& value_out) {
  if (text.empty() || text.size() > 3) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  value_out = wcstoul(text.c_str(), nullptr, 10);
  return value_out <= kLargestEnumValue;
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

void SetUpOutput() {
  // Text mode would turn each "\n" into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stdout, format, arguments);
  va_end(arguments);
}

void PrintError(const char* format, ...) {
  fputs("bootstrapdata: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                        nullptr);
  }
  return narrow;
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return path;
  full.resize(written);
  return full;
}

std::string HexDigest(const uint8_t* digest) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < kDigestSize; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

bool IsHexDigits(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

bool ParseHexDigest(const std::wstring& text, uint8_t* digest_out) {
  if (text.size() != kDigestSize * 2 || !IsHexDigits(text)) return false;
  for (size_t i = 0; i < kDigestSize; ++i) {
    digest_out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return true;
}

bool ParseEngineBuild(const std::wstring& text, uint8_t& value_out) {
  for (size_t i = 0; i < std::size(kEngineBuildNames); ++i) {
    if (Utf8(text) == kEngineBuildNames[i]) {
      value_out = static_cast<uint8_t>(i);
      return true;
    }
  }
  unsigned long number = 0;
  if (!ParseSmallNumber(text, number)) return false;
  value_out = static_cast<uint8_t>(number);
  return true;
}

bool ParseFirstParty(const std::wstring& text, int32_t& value_out) {
  if (text == L"kiva" || text == L"steam") {
    value_out = text == L"kiva" ? kFirstPartyKiva : kFirstPartySteam;
    return true;
  }
  unsigned long number = 0;
  if (!ParseSmallNumber(text, number)) return false;
  value_out = static_cast<int32_t>(number);
  return true;
}

std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

bool FieldEnds(const char* field, size_t width) { return memchr(field, '\0', width) != nullptr; }

std::string QuotedText(const std::string& bytes) {
  std::string text = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text + "\"";
}

std::string JsonText(const std::string& bytes) {
  std::string text = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else if (c == '\n') {
      text += "\\n";
    } else {
      // The record's bytes have no declared encoding: each one stands for the code point of its value.
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04X", c);
      text += escape;
    }
  }
  return text + "\"";
}

LoaderLines::LoaderLines() {
  if (!CreatePipe(&read_, &write_, nullptr, kLoaderLinesPipeSize)) {
    read_ = write_ = nullptr;
    return;
  }
  SetLogSink(write_);
}

LoaderLines::~LoaderLines() { Take(); }

std::string LoaderLines::Take() {
  if (write_ == nullptr && read_ == nullptr) return {};
  SetLogSink(INVALID_HANDLE_VALUE);
  CloseHandle(write_);
  write_ = nullptr;
  std::string log;
  char buffer[4096];
  DWORD bytes_read = 0;
  while (ReadFile(read_, buffer, sizeof buffer, &bytes_read, nullptr) && bytes_read != 0) {
    log.append(buffer, bytes_read);
  }
  CloseHandle(read_);
  read_ = nullptr;

  std::string messages;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // "[pid] MM/DD/YY HH:MM:SS: message": the first ": " after the "]" ends the prefix.
    const size_t bracket = line.find("] ");
    const size_t colon = bracket == std::string::npos ? std::string::npos : line.find(": ", bracket);
    if (colon != std::string::npos) line = line.substr(colon + 2);
    if (!messages.empty()) messages += '\n';
    messages += line;
    start = end + 1;
  }
  return messages;
}

bool WriteWhole(const char* command, const std::wstring& destination, const std::string& bytes,
                const std::function<bool(const std::wstring& temporary)>& check) {
  const std::wstring full = FullPath(destination);
  const size_t name = pathtext::FileNameOffset(full.c_str(), full.size());
  const std::wstring folder = name == 0 ? L"." : full.substr(0, name);
  wchar_t temporary[MAX_PATH + 1] = {};
  if (folder.size() > MAX_PATH - 14 || GetTempFileNameW(folder.c_str(), kTemporaryPrefix, 0, temporary) == 0) {
    PrintError("%hs: cannot create a temporary file in %hs (windows error %lu)\n", command, Utf8(folder).c_str(),
               GetLastError());
    return false;
  }
  const char* failed_step = nullptr;
  HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE) {
    failed_step = "open";
  } else if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
             written != bytes.size()) {
    failed_step = "write";
  } else if (!FlushFileBuffers(file)) {
    failed_step = "flush";
  }
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE && !CloseHandle(file) && failed_step == nullptr) {
    failed_step = "close";
    error = GetLastError();
  }
  if (failed_step == nullptr && check && !check(temporary)) {
    DeleteFileW(temporary);
    return false;  // the check said why
  }
  if (failed_step == nullptr &&
      !MoveFileExW(temporary, full.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failed_step = "replace";
    error = GetLastError();
  }
  if (failed_step != nullptr) {
    DeleteFileW(temporary);
    PrintError("%hs: cannot %hs %hs (windows error %lu); nothing was changed\n", command, failed_step,
               Utf8(full).c_str(), static_cast<unsigned long>(error));
    return false;
  }
  Print("wrote: %hs\n", Utf8(full).c_str());
  return true;
}
