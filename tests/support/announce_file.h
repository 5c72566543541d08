// A value that one process announces to another through a file (a port, a pid, a result).
// The writer puts the value and a closing newline in a file of its own and renames it into place,
// so that the name only ever holds a whole value. The reader opens it sharing everything (a rename
// that has just finished may still hold the file with delete access), and takes a value only when
// its newline is there: anything less, or a file it cannot read yet, is "not yet", never a value.
// Header only, for the test programs and the helper programs that link nothing of the tests.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace announce {

// More than any announced value needs (a helper's parsed command line is the longest); a longer
// file is no announcement.
constexpr DWORD kMaxAnnouncementBytes = 16384;

inline bool Announce(const std::wstring& path, const std::string& value) {
  const std::wstring staged = path + L".new";
  const HANDLE file =
      CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = value + "\n";
  DWORD written = 0;
  const bool whole =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  if (!whole) {
    DeleteFileW(staged.c_str());
    return false;
  }
  return MoveFileExW(staged.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// The whole value without its newline, or nothing yet.
inline std::optional<std::string> ReadAnnouncement(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string buffer(kMaxAnnouncementBytes + 1, '\0');
  DWORD got = 0;
  const BOOL read = ReadFile(file, &buffer[0], static_cast<DWORD>(buffer.size()), &got, nullptr);
  CloseHandle(file);
  if (!read || got == 0 || got > kMaxAnnouncementBytes || buffer[got - 1] != '\n') return std::nullopt;
  buffer.resize(got - 1);
  return buffer;
}

// An announced decimal number, or nothing yet (also for a value that is not one).
inline std::optional<unsigned long> ReadAnnouncedNumber(const std::wstring& path) {
  const std::optional<std::string> text = ReadAnnouncement(path);
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const unsigned long long number = std::strtoull(text->c_str(), nullptr, 10);
  if (number > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned long>(number);
}

}  // namespace announce
