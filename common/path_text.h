// Path texts: a folder joined with a name, a path's last name and its parent, and names compared as
// Windows compares file names. Texts only: nothing here opens, follows or verifies anything, so a
// path built here is reached through held folder handles wherever another program could swap it.
//
// Two forms: std::wstring for the reporter, the tool and the helper programs, and fixed buffers for
// the launcher and the crash handler library, whose paths live in process-wide arrays.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>

namespace pathtext {

inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The offset of the last component of `path` (`length` characters): just past its last separator,
// 0 when it has none.
inline size_t FileNameOffset(const wchar_t* path, size_t length) {
  for (size_t i = length; i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i;
  }
  return 0;
}

// `folder` + "\" + `name`, with no separator doubled; an empty folder gives `name` alone.
inline std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (IsSeparator(folder.back())) return folder + name;
  return folder + L'\\' + name;
}

// The last component of `path`; the whole path when it has no separator.
inline std::wstring FileName(const std::wstring& path) {
  return path.substr(FileNameOffset(path.c_str(), path.size()));
}

// `path` without its last component and the separator before it; empty when it has no separator.
inline std::wstring Parent(const std::wstring& path) {
  const size_t name = FileNameOffset(path.c_str(), path.size());
  return name == 0 ? std::wstring() : path.substr(0, name - 1);
}

// Ordinal and case-insensitive, as the file system compares names (never the user's locale).
inline bool EqualIgnoringCase(const wchar_t* a, size_t a_length, const wchar_t* b, size_t b_length) {
  return CompareStringOrdinal(a, static_cast<int>(a_length), b, static_cast<int>(b_length), TRUE) == CSTR_EQUAL;
}
inline bool EqualIgnoringCase(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}
inline bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return EqualIgnoringCase(a.c_str(), a.size(), b.c_str(), b.size());
}

// `text` lower-cased character by character, for finding one text inside another in any case.
inline std::wstring Lowered(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// `path` lower-cased and without the separators at its end, for telling whether two texts name one
// folder ("C:\Reports\" and "c:\reports").
inline std::wstring FoldedPath(std::wstring path) {
  path = Lowered(std::move(path));
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  return path;
}

// `folder` (`folder_length` characters) + "\" + `name` (`name_length` characters) into `buffer`,
// ended by a null; no separator is doubled and an empty folder gives `name` alone. False, with the
// buffer left empty, when the whole does not fit in `capacity` characters.
inline bool JoinInto(wchar_t* buffer, size_t capacity, const wchar_t* folder, size_t folder_length, const wchar_t* name,
                     size_t name_length) {
  if (capacity == 0) return false;
  const bool separator = folder_length != 0 && !IsSeparator(folder[folder_length - 1]);
  const size_t length = folder_length + (separator ? 1 : 0) + name_length;
  if (length + 1 > capacity) {
    buffer[0] = L'\0';
    return false;
  }
  // `buffer` may be `folder` itself: the folder part is moved, never copied over what it reads.
  std::wmemmove(buffer, folder, folder_length);
  if (separator) buffer[folder_length] = L'\\';
  std::wmemmove(buffer + length - name_length, name, name_length);
  buffer[length] = L'\0';
  return true;
}

}  // namespace pathtext
