#include "report/crash_files.h"

#include <cwchar>
#include <cwctype>

#include "log/reporter_log.h"
#include "path_text.h"
#include "unique_handle.h"

namespace {

bool IsReservedDeviceName(const std::wstring& name) {
  std::wstring stem = name.substr(0, name.find(L'.'));
  for (wchar_t& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
         stem[3] >= L'0' && stem[3] <= L'9';
}

// Copies `source` (an open crash file) into the new file `name` of the report folder; false with
// the last error set, and no partial copy left.
bool CopyInto(const safefiles::Folder& folder, const std::wstring& name, HANDLE source, uint64_t* size) {
  UniqueFile target(safefiles::CreateNewFile(folder, name, GENERIC_WRITE));
  if (!target) return false;
  if (safefiles::CopyContents(source, target.get(), size)) return true;
  const DWORD error = GetLastError();
  safefiles::DeleteByHandle(target.get());
  SetLastError(error);
  return false;
}

}  // namespace

// The first name not yet taken: "name", then "name (2).ext", "name (3).ext", ...
std::wstring UniqueName(const std::wstring& name, std::set<std::wstring>* taken) {
  auto folded = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
  };
  if (taken->insert(folded(name)).second) return name;
  const size_t dot = name.rfind(L'.');
  const std::wstring stem = dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos || dot == 0 ? L"" : name.substr(dot);
  for (int number = 2;; ++number) {
    const std::wstring candidate = stem + L" (" + std::to_wstring(number) + L")" + extension;
    if (taken->insert(folded(candidate)).second) return candidate;
  }
}

std::wstring SafeFileName(const std::wstring& zipname, const std::wstring& fullpath) {
  // Only the last part of a name with a path: a zip name never takes the file out of the folder.
  auto last_part = [](const std::wstring& text) {
    const size_t slash = text.find_last_of(L"\\/");
    return slash == std::wstring::npos ? text : text.substr(slash + 1);
  };
  std::wstring name = last_part(zipname);
  if (name.empty() || name == L"." || name == L"..") name = last_part(fullpath);
  for (wchar_t& c : name) {
    if (c < 0x20 || std::wcschr(L"<>:\"/\\|?*", c) != nullptr) c = L'_';
  }
  // Windows drops trailing dots and blanks; keep what the name shows.
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  if (name.empty()) name = L"crashfile";
  if (IsReservedDeviceName(name)) name = L"_" + name;
  return name;
}

void CopyCrashFiles(const std::vector<CrashFileEntry>& entries, const safefiles::Folder& temp,
                    const safefiles::Folder& folder, std::set<std::wstring>* taken, CrashReport* report) {
  for (const CrashFileEntry& entry : entries) {
    ReportFile file;
    file.entry = entry;
    file.stored_name = UniqueName(SafeFileName(entry.zipname, entry.fullpath), taken);
    const std::wstring target = pathtext::Join(report->folder, file.stored_name);
    // Checked and copied through one handle: what was checked is what is copied, and removed.
    const safefiles::SourceFile source = safefiles::OpenCrashFile(entry.fullpath, temp, entry.mark_delete);
    UniqueFile opened(source.handle);
    if (source.refusal != nullptr) {
      file.error = source.error;
      file.refused = true;
      file.refusal = source.refusal;
      ReporterLog(L"Refused the crash file [%ls]: %hs.\n", entry.fullpath.c_str(), source.refusal);
      report->notes.push_back("listed file \"" + ToUtf8(entry.zipname) + "\" (" + ToUtf8(entry.fullpath) +
                              ") was refused: " + source.refusal);
    } else if (opened && CopyInto(folder, file.stored_name, opened.get(), &file.size)) {
      file.copied = true;
      if (entry.mark_delete) file.source_removed = safefiles::DeleteByHandle(opened.get());
    } else {
      file.error = opened ? GetLastError() : source.error;
      ReporterLog(L"CopyFileW failed for the crash file [%ls] to [%ls] (%lu).\n", entry.fullpath.c_str(),
                  target.c_str(), file.error);
      const bool missing = file.error == ERROR_FILE_NOT_FOUND || file.error == ERROR_PATH_NOT_FOUND;
      report->notes.push_back("listed file \"" + ToUtf8(entry.zipname) + "\" (" + ToUtf8(entry.fullpath) + ") " +
                              (missing ? "is missing" : "could not be copied") + " (error " +
                              std::to_string(file.error) + ")");
    }
    if (entry.mark_delete && !file.source_removed) {
      report->notes.push_back("\"" + ToUtf8(entry.zipname) + "\" asks to be removed; its original was kept");
    }
    report->files.push_back(std::move(file));
  }
}
