/*
 * Decides where a report goes and makes that folder. ChooseReportFolder tries the requested place,
 * then the crash's temp folder, then a folder under the user's temp path, and stops at the first
 * where CreateFreshFolder can both create a new folder and write in it. The handle is kept in the
 * result, so the folder stays held from its creation on. IsReportFolderName recognises the names
 * made from time codes, which pruning relies on.
 */
#include "report/report_folder.h"

#include <cstdio>

#include "log/reporter_log.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "report_tree.h"
#include "unique_handle.h"

namespace {

constexpr wchar_t kLastResortFolderName[] = L"bootstrappercrashhandler";

// Whether a file can be made in `folder`: a probe that is removed through its own handle.
bool CanWriteIn(const safefiles::Folder& folder) {
  UniqueFile probe(safefiles::CreateNewFile(folder, L".write-probe", GENERIC_WRITE,
                                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN));
  if (!probe) return false;
  // Removed at once, so the probe does not become part of the report.
  safefiles::DeleteByHandle(probe.get());
  return true;
}

// Verifies (creating what is missing) `base`, then creates a new folder `name` (or "name-2", ...)
// in it and holds it; an invalid folder on failure.
safefiles::Folder CreateFreshFolder(const std::wstring& base, const std::wstring& name) {
  safefiles::Folder parent;
  if (!safefiles::OpenVerifiedFolder(base, true, &parent)) {
    if (GetLastError() == nofollow::kLinkRefusedError) {
      ReporterLog(L"The folder [%ls] is reached through a link or reparse point; nothing is written there.\n",
                  base.c_str());
    } else {
      ReporterLog(L"The folder [%ls] does not exist and could not be created.\n", base.c_str());
    }
    return {};
  }
  for (int number = 1; number <= kMaxSameNameFolders; ++number) {
    // For the name "20240131-120000123" the tries are that name, then "20240131-120000123-2", "-3"
    // and so on; no folder is called "-1".
    const std::wstring folder_name = number == 1 ? name : name + L"-" + std::to_wstring(number);
    safefiles::Folder folder;
    if (safefiles::CreateNewFolder(parent, folder_name, &folder)) {
      if (CanWriteIn(folder)) return folder;
      ReporterLog(L"The report folder [%ls] was created but cannot be written (%lu).\n", folder.path().c_str(),
                  GetLastError());
      // The folder is still empty, so it is taken away again and no report folder without a report
      // is left behind.
      safefiles::DeleteByHandle(folder.handle());
      return {};
    }
    const DWORD error = GetLastError();
    // Only a taken name is worth another number; any other error, such as denied access, ends the
    // search at once.
    if (error != ERROR_ALREADY_EXISTS) {
      ReporterLog(L"The report folder [%ls] could not be created (%lu).\n", pathtext::Join(base, folder_name).c_str(),
                  error);
      return {};
    }
  }
  ReporterLog(L"Too many report folders named [%ls] in [%ls].\n", name.c_str(), base.c_str());
  return {};
}

bool IsDigits(const std::wstring& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
  }
  return true;
}

}  // namespace

bool IsReportFolderName(const std::wstring& name) {
  // "YYYYMMDD-HHMMSSmmm": 8 digits, a hyphen, 9 digits; then optionally "-" and 1 to 3 digits.
  constexpr size_t kTimeCodeLength = 18;
  if (name.size() < kTimeCodeLength || !IsDigits(name, 0, 8) || name[8] != L'-' || !IsDigits(name, 9, 9)) return false;
  if (name.size() == kTimeCodeLength) return true;
  // The length equals 18 no longer, so this cannot wrap below zero. "20240131-120000123-2" has 20
  // characters and gives 1; a bare trailing hyphen gives 0 and is rejected.
  const size_t suffix = name.size() - kTimeCodeLength - 1;
  return name[kTimeCodeLength] == L'-' && suffix >= 1 && suffix <= 3 && IsDigits(name, kTimeCodeLength + 1, suffix);
}

std::wstring ReportFolderName(const std::wstring& time_code) {
  std::wstring name = time_code;
  for (wchar_t& c : name) {
    const bool plain = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                       c == L'-' || c == L'_';
    // Separators, dots and colons all become underscores, so the time code stays one plain folder
    // name and cannot lead elsewhere: "..\a" turns into "___a".
    if (!plain) c = L'_';
  }
  if (!name.empty()) return name;
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t text[32] = {};
  std::swprintf(text, 32, L"%04u%02u%02u-%02u%02u%02u%03u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                now.wSecond, now.wMilliseconds);
  return text;
}

FolderChoice ChooseReportFolder(const std::wstring& crash_report_folder, const std::wstring& temp_folder,
                                const std::wstring& name, bool full_dump, const std::wstring& user_temp) {
  FolderChoice choice;
  const std::wstring base = full_dump ? pathtext::Join(crash_report_folder, kFullDumpFolderNameWide) : crash_report_folder;
  choice.intended = pathtext::Join(base, name);
  // With no crash report folder given, `held` stays invalid and the choice falls through to the
  // temp folders.
  if (!crash_report_folder.empty()) choice.held = CreateFreshFolder(base, name);
  if (choice.held.valid()) {
    choice.folder = choice.held.path();
    return choice;
  }

  // Set before the other places are tried, so it is also true when they all fail; success shows in
  // `folder` being filled.
  choice.fallback = true;
  if (!temp_folder.empty()) choice.held = CreateFreshFolder(temp_folder, kTempReportFolderName);
  if (choice.held.valid()) {
    choice.folder = choice.held.path();
    return choice;
  }

  std::wstring last_resort = user_temp;
  if (last_resort.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small, so only
    // a length within the buffer means that `temp` holds a path.
    if (length > 0 && length <= MAX_PATH) last_resort = temp;
  }
  if (!last_resort.empty()) choice.held = CreateFreshFolder(pathtext::Join(last_resort, kLastResortFolderName), name);
  if (choice.held.valid()) choice.folder = choice.held.path();
  return choice;
}
