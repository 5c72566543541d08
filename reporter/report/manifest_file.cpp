#include "report/manifest_file.h"

#include <windows.h>

#include <string>

#include "report/manifest.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "no_follow_file.h"
#include "unique_handle.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Removes a temporary file that a reporter that was killed left in the held `folder`, through the
// folder's handle: a link opened as itself goes as a link; one that the system followed anyway (its
// final path is not the folder's entry) is left, and so is what it leads to.
void RemoveStaleTemporary(const safefiles::Folder& folder) {
  UniqueFile stale(nofollow::OpenRelative(folder.handle(), kManifestTemporaryName, DELETE | FILE_READ_ATTRIBUTES,
                                          kShareAll, nofollow::kRelativeOpen, nofollow::kFileEntry));
  if (!stale) return;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(stale.get(), &info)) return;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      nofollow::IsEntryItself(stale.get(), folder.handle(), kManifestTemporaryName, false)) {
    safefiles::DeleteByHandle(stale.get());
  }
}

// Writes `text` whole into the new file `name` of `folder`; false with the last error set.
bool WriteNew(const safefiles::Folder& folder, const wchar_t* name, const std::string& text) {
  UniqueFile direct(safefiles::CreateNewFile(folder, name, GENERIC_WRITE));
  DWORD written = 0;
  return direct && WriteFile(direct.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

}  // namespace

namespace {

// The open manifest `file` read whole: false when it is empty, too large, or not a whole JSON object.
bool ReadOpenManifest(HANDLE file, JsonValue* manifest) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size)) return false;
  if (static_cast<uint64_t>(size.QuadPart) > kMaxManifestBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!bytes.empty() &&
      (!ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size())) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_HANDLE_EOF);  // cut short while read
    return false;
  }
  *manifest = JsonValue();
  const JsonReadResult result = ReadJson(bytes, manifest);
  if (!result.complete || manifest->kind != JsonValue::Kind::kObject) {
    SetLastError(ERROR_INVALID_DATA);  // empty, cut short or no JSON object
    return false;
  }
  return true;
}

}  // namespace

bool ReadManifestIn(const safefiles::Folder& folder, JsonValue* manifest) {
  UniqueFile file(safefiles::OpenFileIn(folder, kManifestName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
  return file && ReadOpenManifest(file.get(), manifest);
}

bool WriteManifestInFolder(const safefiles::Folder& folder, const std::string& text, bool replace) {
  const std::wstring temporary = pathtext::Join(folder.path(), kManifestTemporaryName);
  RemoveStaleTemporary(folder);
  UniqueFile file(safefiles::CreateNewFile(folder, kManifestTemporaryName, GENERIC_WRITE));
  DWORD written = 0;
  if (!file && !replace && GetLastError() == ERROR_FILE_EXISTS) {
    // A temporary name that stays taken (a link that was left) does not keep a first manifest out.
    if (WriteNew(folder, kManifestName, text)) return true;
  }
  if (!file || !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !FlushFileBuffers(file.get())) {
    const DWORD error = GetLastError();
    if (file) safefiles::DeleteByHandle(file.get());
    ReporterLog(L"The manifest [%ls] could not be written (%lu).\n", temporary.c_str(), error);
    return false;
  }
  // Renamed through a handle that shares reading: the new manifest is open to readers at once. The
  // written file is reopened by its name in the held folder for that and must be the very file
  // just written.
  BY_HANDLE_FILE_INFORMATION written_file = {};
  GetFileInformationByHandle(file.get(), &written_file);
  file.reset();
  file.reset(nofollow::OpenRelative(folder.handle(), kManifestTemporaryName, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                    nofollow::kRelativeOpen, nofollow::kFileEntry));
  BY_HANDLE_FILE_INFORMATION reopened = {};
  const bool same = file && GetFileInformationByHandle(file.get(), &reopened) &&
                    reopened.dwVolumeSerialNumber == written_file.dwVolumeSerialNumber &&
                    reopened.nFileIndexHigh == written_file.nFileIndexHigh &&
                    reopened.nFileIndexLow == written_file.nFileIndexLow;
  if (!same) file.reset();
  if (!same || !safefiles::RenameByHandle(file.get(), folder, kManifestName, replace)) {
    const DWORD error = GetLastError();
    if (file) safefiles::DeleteByHandle(file.get());
    // Wine refuses the rename in a folder that was moved away while held: a first manifest is then
    // created new under its own name, through the held folder, and written whole, as the last file.
    if (!replace) {
      if (WriteNew(folder, kManifestName, text)) return true;
      ReporterLog(L"The manifest [%ls] could not be written (%lu).\n",
                  pathtext::Join(folder.path(), kManifestName).c_str(), GetLastError());
      return false;
    }
    ReporterLog(L"The manifest [%ls] could not be renamed to [%ls] (%lu).\n", temporary.c_str(), kManifestName, error);
    return false;
  }
  return true;
}
