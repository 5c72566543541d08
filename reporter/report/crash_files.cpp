#include "report/crash_files.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>

#include "log/reporter_log.h"
#include "report/manifest_file.h"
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

// Copies `source` (an open crash file) into the new file `name` of the report folder, at most
// `limit` bytes; false with the last error set, and no partial copy left.
bool CopyInto(const safefiles::Folder& folder, const std::wstring& name, HANDLE source, uint64_t limit,
              uint64_t* size) {
  UniqueFile target(safefiles::CreateNewFile(folder, name, GENERIC_WRITE));
  if (!target) return false;
  if (safefiles::CopyContents(source, target.get(), size, limit)) return true;
  const DWORD error = GetLastError();
  safefiles::DeleteByHandle(target.get());
  SetLastError(error);
  return false;
}

bool SystemFreeSpace(const safefiles::Folder& folder, uint64_t* bytes) {
  ULARGE_INTEGER available = {};
  const std::wstring root = folder.final_path() + L"\\";
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
  return true;
}

// Why the open `source`, of `size` bytes, is not copied after `copied` bytes of earlier files, or
// null when it may be; then `*limit` is what its copy may take at most, so that a file that grows
// while it is copied passes no bound either, the free-space reserve included, and `*limit_refusal`
// the refusal of the bound that sets it.
const char* BoundRefusal(const CrashFileBounds& bounds, const safefiles::Folder& folder, uint64_t size,
                         uint64_t copied, uint64_t* limit, const char** limit_refusal) {
  if (size > bounds.per_file) return kRefusedTooLarge;
  if (copied > bounds.total || size > bounds.total - copied) return kRefusedTotal;
  uint64_t free_bytes = 0;
  if (!(bounds.free_space != nullptr ? bounds.free_space : SystemFreeSpace)(folder, &free_bytes) ||
      free_bytes < bounds.reserve || size > free_bytes - bounds.reserve) {
    return kRefusedNoSpace;
  }
  *limit = bounds.per_file;
  *limit_refusal = kRefusedTooLarge;
  if (bounds.total - copied < *limit) {
    *limit = bounds.total - copied;
    *limit_refusal = kRefusedTotal;
  }
  if (free_bytes - bounds.reserve < *limit) {
    *limit = free_bytes - bounds.reserve;
    *limit_refusal = kRefusedNoSpace;
  }
  return nullptr;
}

}  // namespace

// The first name not yet taken: "name", then "name (2).ext", "name (3).ext", ...
std::wstring UniqueName(const std::wstring& name, std::set<std::wstring>* taken) {
  if (taken->insert(pathtext::Lowered(name)).second) return name;
  const size_t dot = name.rfind(L'.');
  const std::wstring stem = dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos || dot == 0 ? L"" : name.substr(dot);
  for (int number = 2;; ++number) {
    const std::wstring candidate = stem + L" (" + std::to_wstring(number) + L")" + extension;
    if (taken->insert(pathtext::Lowered(candidate)).second) return candidate;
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
                    const safefiles::Folder& folder, std::set<std::wstring>* taken, CrashReport* report,
                    const CrashFileBounds& bounds) {
  std::set<std::pair<DWORD, uint64_t>> seen;  // volume serial number and file index of each file taken
  uint64_t copied = 0;
  // The manifest's own names, its temporary one too: a listed file under either would be removed or
  // replaced when the manifest is written.
  // Both are lower case, as the names in `taken` are.
  for (const wchar_t* own : {kManifestName, kManifestTemporaryName}) taken->insert(own);
  for (const CrashFileEntry& entry : entries) {
    ReportFile file;
    file.entry = entry;
    const std::wstring target_name = SafeFileName(entry.zipname, entry.fullpath);
    // Checked and copied through one handle: what was checked is what is copied, and removed.
    safefiles::SourceFile source = safefiles::OpenCrashFile(entry.fullpath, temp, entry.mark_delete);
    UniqueFile opened(source.handle);
    uint64_t limit = 0;
    const char* limit_refusal = nullptr;
    if (source.refusal == nullptr && opened) {
      BY_HANDLE_FILE_INFORMATION info = {};
      LARGE_INTEGER size = {};
      if (!GetFileInformationByHandle(opened.get(), &info) || !GetFileSizeEx(opened.get(), &size)) {
        source.error = GetLastError();
        opened.reset();
      } else if (!seen.insert({info.dwVolumeSerialNumber,
                               (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow})
                      .second) {
        source.refusal = kRefusedListedTwice;
      } else {
        source.refusal = BoundRefusal(bounds, folder, static_cast<uint64_t>(size.QuadPart), copied, &limit, &limit_refusal);
        if (source.refusal != nullptr) seen.erase({info.dwVolumeSerialNumber,
                                                   (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow});
      }
      if (source.refusal != nullptr) {
        source.error = ERROR_FILE_TOO_LARGE;
        if (source.refusal == kRefusedListedTwice) source.error = ERROR_ALREADY_EXISTS;
        if (source.refusal == kRefusedNoSpace) source.error = ERROR_DISK_FULL;
      }
    }
    file.stored_name = UniqueName(target_name, taken);
    const std::wstring target = pathtext::Join(report->folder, file.stored_name);
    if (source.refusal == nullptr && opened) {
      if (CopyInto(folder, file.stored_name, opened.get(), limit, &file.size)) {
        file.copied = true;
        copied += file.size;
        if (entry.mark_delete) file.source_removed = safefiles::DeleteByHandle(opened.get());
      } else {
        source.error = GetLastError();
        if (source.error == ERROR_FILE_TOO_LARGE) {
          // It grew past a bound while it was copied: refused as if it had been that large at once.
          source.refusal = limit_refusal;
          if (limit_refusal == kRefusedNoSpace) source.error = ERROR_DISK_FULL;
        }
      }
    }
    if (file.copied) {
      // Nothing to tell.
    } else if (source.refusal != nullptr) {
      file.error = source.error;
      file.refused = true;
      file.refusal = source.refusal;
      ReporterLog(L"Refused the crash file [%ls]: %hs.\n", entry.fullpath.c_str(), source.refusal);
      report->notes.push_back("listed file \"" + ToUtf8(entry.zipname) + "\" (" + ToUtf8(entry.fullpath) +
                              ") was refused: " + source.refusal);
    } else {
      file.error = source.error;
      ReporterLog(L"The crash file [%ls] could not be copied to [%ls] (%lu).\n", entry.fullpath.c_str(),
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
