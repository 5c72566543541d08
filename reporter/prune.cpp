#include "prune.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "reporter_log.h"
#include "unique_handle.h"

namespace {

struct ReportEntry {
  std::wstring name;
  std::wstring path;
  uint64_t last_write = 0;
  DWORD attributes = 0;
};

uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L'\\' + name;
}

bool IsDots(const wchar_t* name) { return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')); }

bool IsDigits(const std::wstring& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
  }
  return true;
}

// A link (symbolic link, junction, any reparse point) is removed itself, as a folder or a file.
bool RemoveLink(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != FALSE
                                                 : DeleteFileW(path.c_str()) != FALSE;
}

bool RemoveEntry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveLink(path, attributes);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveTreeWithoutFollowing(path);
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace

bool IsReportFolderName(const std::wstring& name) {
  // "YYYYMMDD-HHMMSSmmm": 8 digits, a hyphen, 9 digits; then optionally "-" and 1 to 3 digits.
  constexpr size_t kTimeCodeLength = 18;
  if (name.size() < kTimeCodeLength || !IsDigits(name, 0, 8) || name[8] != L'-' || !IsDigits(name, 9, 9)) return false;
  if (name.size() == kTimeCodeLength) return true;
  const size_t suffix = name.size() - kTimeCodeLength - 1;
  return name[kTimeCodeLength] == L'-' && suffix >= 1 && suffix <= 3 && IsDigits(name, kTimeCodeLength + 1, suffix);
}

bool RemoveTreeWithoutFollowing(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return RemoveEntry(path, attributes);
  }

  bool all_removed = true;
  WIN32_FIND_DATAW found;
  UniqueFindHandle listing(FindFirstFileW(Join(path, L"*").c_str(), &found));
  if (listing) {
    do {
      if (IsDots(found.cFileName)) continue;
      if (!RemoveEntry(Join(path, found.cFileName), found.dwFileAttributes)) all_removed = false;
    } while (FindNextFileW(listing.get(), &found));
  }
  listing.reset();
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return RemoveDirectoryW(path.c_str()) != FALSE && all_removed;
}

size_t PruneReports(const std::wstring& folder, size_t keep, const std::wstring& current) {
  auto folded = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return text;
  };
  const std::wstring current_folded = folded(current);
  std::vector<ReportEntry> entries;
  bool current_listed = false;

  WIN32_FIND_DATAW found;
  UniqueFindHandle listing(FindFirstFileW(Join(folder, L"*").c_str(), &found));
  if (!listing) {
    ReporterLog(L"FindFirstFileW failed for the report folder [%ls] (%lu).\n", folder.c_str(), GetLastError());
    return 0;
  }
  do {
    const bool folder_or_link = (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    if (IsDots(found.cFileName) || !folder_or_link || !IsReportFolderName(found.cFileName)) continue;
    const std::wstring path = Join(folder, found.cFileName);
    if (!current_folded.empty() && folded(path) == current_folded) {
      current_listed = true;
      continue;
    }
    entries.push_back({found.cFileName, path, FileTimeValue(found.ftLastWriteTime), found.dwFileAttributes});
  } while (FindNextFileW(listing.get(), &found));
  listing.reset();

  const size_t others_kept = current_listed ? (keep > 0 ? keep - 1 : 0) : keep;
  if (entries.size() <= others_kept) return 0;

  // Newest first; equal times by name, which is the time code's own order.
  std::sort(entries.begin(), entries.end(), [](const ReportEntry& a, const ReportEntry& b) {
    return a.last_write != b.last_write ? a.last_write > b.last_write : a.name > b.name;
  });
  size_t removed = 0;
  for (size_t i = others_kept; i < entries.size(); ++i) {
    const ReportEntry& entry = entries[i];
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool ok = link ? RemoveLink(entry.path, entry.attributes) : RemoveTreeWithoutFollowing(entry.path);
    if (ok) {
      ++removed;
      ReporterLog(L"Removed the old report [%ls]%ls.\n", entry.path.c_str(), link ? L" (a link)" : L"");
    } else {
      ReporterLog(L"Could not remove the old report [%ls] wholly (%lu).\n", entry.path.c_str(), GetLastError());
    }
  }
  return removed;
}
