#include "safe_files.h"

#include <winternl.h>

#include <cstring>
#include <cwchar>
#include <utility>

#include "last_error.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "unique_handle.h"

namespace safefiles {
namespace {

// NtCreateFile's dispositions and the kinds of entry, for the opens relative to a held folder.
constexpr ULONG kFileOpen = nofollow::kRelativeOpen;
constexpr ULONG kFileCreate = nofollow::kRelativeCreate;
constexpr ULONG kDirectoryFile = nofollow::kFolderEntry;
constexpr ULONG kNonDirectoryFile = nofollow::kFileEntry;

// What a held folder may do: list, make files and folders in it, tell its final path.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                                FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// A component on the way: entered and asked, nothing more.
constexpr DWORD kWayAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// A crash file's copy goes in pieces of this size.
constexpr DWORD kCopyChunk = 256 * 1024;

// The listing buffer: FILE_ID_BOTH_DIR_INFO records, many per call.
constexpr DWORD kListingBytes = 64 * 1024;

// Paths compared here are far below this.
constexpr DWORD kMaxPath = 32768;

constexpr ULONG kFileRenameInformationClass = 10;
constexpr LONG kStatusObjectNameCollision = static_cast<LONG>(0xC0000035);

using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);
using NtSetInformationFileCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// ntdll's own exports, looked up once: the rename relative to a held folder has no kernel32 form.
struct NtCalls {
  StatusToErrorCall to_error = nullptr;
  NtSetInformationFileCall set_information = nullptr;
};

const NtCalls& Nt() {
  static const NtCalls calls = [] {
    NtCalls found;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
      found.to_error = reinterpret_cast<StatusToErrorCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
      found.set_information = reinterpret_cast<NtSetInformationFileCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
    }
    return found;
  }();
  return calls;
}

using pathtext::IsSeparator;

// Opens `name` (one component) relative to `folder`; INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenRelative(HANDLE folder, const std::wstring& name, DWORD access, DWORD share, ULONG disposition,
                    ULONG options, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  if (name.find(L'\0') != std::wstring::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return nofollow::OpenRelative(folder, name.c_str(), access, share, disposition, options, attributes);
}

bool FinalPath(HANDLE handle, std::wstring* path) {
  std::wstring buffer(kMaxPath, L'\0');
  if (!nofollow::FinalPathOf(handle, &buffer[0], kMaxPath)) return false;
  buffer.resize(std::wcslen(buffer.c_str()));
  *path = std::move(buffer);
  return true;
}

using pathtext::EqualIgnoringCase;

std::wstring WithoutTrailingSeparator(std::wstring path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// Whether `child_final` is the entry `name` directly inside the folder whose final path is
// `parent_final`. A name with '~' may be a short name, which the final path shows long.
bool IsEntryOf(const std::wstring& child_final, const std::wstring& parent_final, const std::wstring& name) {
  const size_t slash = child_final.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash + 1 >= child_final.size()) return false;
  if (!EqualIgnoringCase(child_final.substr(0, slash), WithoutTrailingSeparator(parent_final))) return false;
  return name.find(L'~') != std::wstring::npos || EqualIgnoringCase(child_final.substr(slash + 1), name);
}

// Checks that `handle`, opened as `name` in `parent_final`, is that entry itself and of the
// expected kind; the last error is kLinkRefusedError (or ERROR_DIRECTORY) when not.
bool IsPlainEntry(HANDLE handle, const std::wstring& parent_final, const std::wstring& name, bool folder,
                  std::wstring* final_path, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(nofollow::kLinkRefusedError);
    return false;
  }
  if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) {
    SetLastError(folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    return false;
  }
  std::wstring final;
  if (!FinalPath(handle, &final)) return false;
  if (!IsEntryOf(final, parent_final, name)) {
    SetLastError(nofollow::kLinkRefusedError);
    return false;
  }
  if (final_path != nullptr) *final_path = std::move(final);
  return true;
}

// The root of a full path ("C:\" or "\\server\share\") and the components below it.
bool SplitPath(const std::wstring& full, std::wstring* root, std::vector<std::wstring>* components) {
  size_t rest = 0;
  if (full.size() >= 3 && full[1] == L':' && IsSeparator(full[2])) {
    *root = full.substr(0, 2) + L"\\";
    rest = 3;
  } else if (full.size() > 2 && IsSeparator(full[0]) && IsSeparator(full[1]) && full[2] != L'?' && full[2] != L'.') {
    const size_t server_end = full.find_first_of(L"\\/", 2);
    if (server_end == std::wstring::npos) return false;
    size_t share_end = full.find_first_of(L"\\/", server_end + 1);
    if (share_end == std::wstring::npos) share_end = full.size();
    *root = full.substr(0, share_end) + L"\\";
    rest = share_end;
  } else {
    return false;
  }
  components->clear();
  size_t start = rest;
  while (start < full.size()) {
    while (start < full.size() && IsSeparator(full[start])) ++start;
    size_t end = start;
    while (end < full.size() && !IsSeparator(full[end])) ++end;
    if (end > start) components->push_back(full.substr(start, end - start));
    start = end;
  }
  return true;
}

bool SetDeleteDisposition(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

bool ClearReadOnly(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  FILE_BASIC_INFO basic = {};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return false;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)),
      path_(std::move(other.path_)),
      final_path_(std::move(other.final_path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    path_ = std::move(other.path_);
    final_path_ = std::move(other.final_path_);
  }
  return *this;
}

void Folder::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    const LastErrorKeeper keep_last_error;
    CloseHandle(handle_);
  }
  handle_ = INVALID_HANDLE_VALUE;
  path_.clear();
  final_path_.clear();
}

bool AdoptFolder(HANDLE handle, const std::wstring& path, Folder* folder) {
  folder->Close();
  UniqueFile held(handle);
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(held.get(), &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  std::wstring final;
  if (!FinalPath(held.get(), &final)) return false;
  folder->handle_ = held.release();
  folder->path_ = path;
  folder->final_path_ = std::move(final);
  return true;
}

bool OpenVerifiedFolder(const std::wstring& path, bool create, Folder* folder) {
  folder->Close();
  std::wstring full(kMaxPath, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), kMaxPath, &full[0], nullptr);
  if (length == 0 || length >= kMaxPath) {
    if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  full.resize(length);
  std::wstring root;
  std::vector<std::wstring> components;
  if (!SplitPath(full, &root, &components)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }

  UniqueFile current(CreateFileW(root.c_str(), kWayAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!current.valid()) return false;
  std::wstring current_final;
  if (!FinalPath(current.get(), &current_final)) return false;

  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const std::wstring& name = components[i];
    const DWORD access = last ? kFolderAccess : kWayAccess;
    // The last one is held without delete sharing: it cannot be renamed or replaced meanwhile.
    const DWORD share = last ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE next = OpenRelative(current.get(), name, access, share, kFileOpen, kDirectoryFile);
    if (next == INVALID_HANDLE_VALUE && create &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
      next = OpenRelative(current.get(), name, access, share, kFileCreate, kDirectoryFile);
      // Another process was quicker: what it made is checked like any existing folder.
      if (next == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS) {
        next = OpenRelative(current.get(), name, access, share, kFileOpen, kDirectoryFile);
      }
    }
    if (next == INVALID_HANDLE_VALUE) return false;
    UniqueFile opened(next);
    std::wstring final;
    if (!IsPlainEntry(opened.get(), current_final, name, true, &final)) return false;
    current.reset(opened.release());
    current_final = std::move(final);
  }
  if (components.empty()) {
    SetLastError(ERROR_BAD_PATHNAME);  // a drive root is nobody's report folder
    return false;
  }
  folder->handle_ = current.release();
  folder->path_ = WithoutTrailingSeparator(full);
  folder->final_path_ = std::move(current_final);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CreateNewFolder(const Folder& parent, const std::wstring& name, Folder* folder) {
  folder->Close();
  UniqueFile created(OpenRelative(parent.handle(), name, kFolderAccess | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    kFileCreate, kDirectoryFile));
  if (!created.valid()) return false;
  std::wstring final;
  if (!IsPlainEntry(created.get(), parent.final_path(), name, true, &final)) return false;
  folder->handle_ = created.release();
  folder->path_ = parent.path() + L"\\" + name;
  folder->final_path_ = std::move(final);
  return true;
}

bool OpenSubfolder(const Folder& parent, const std::wstring& name, DWORD extra_access, Folder* folder) {
  folder->Close();
  UniqueFile opened(OpenRelative(parent.handle(), name, kFolderAccess | extra_access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, kFileOpen, kDirectoryFile));
  if (!opened.valid()) return false;
  std::wstring final;
  if (!IsPlainEntry(opened.get(), parent.final_path(), name, true, &final)) return false;
  folder->handle_ = opened.release();
  folder->path_ = parent.path() + L"\\" + name;
  folder->final_path_ = std::move(final);
  return true;
}

HANDLE CreateNewFile(const Folder& folder, const std::wstring& name, DWORD access, DWORD attributes) {
  HANDLE file = OpenRelative(folder.handle(), name, access | DELETE, 0, kFileCreate, kNonDirectoryFile, attributes);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS) SetLastError(ERROR_FILE_EXISTS);
  return file;
}

bool DeleteByHandle(HANDLE handle) { return SetDeleteDisposition(handle); }

HANDLE OpenFileIn(const Folder& folder, const std::wstring& name, DWORD access, DWORD share) {
  UniqueFile file(OpenRelative(folder.handle(), name, access | FILE_READ_ATTRIBUTES, share, kFileOpen, kNonDirectoryFile));
  if (!file.valid()) {
    if (GetLastError() == ERROR_DIRECTORY) SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info)) return INVALID_HANDLE_VALUE;
  if (info.nNumberOfLinks != 1 || GetFileType(file.get()) != FILE_TYPE_DISK) {
    SetLastError(nofollow::kLinkRefusedError);
    return INVALID_HANDLE_VALUE;
  }
  if (!IsPlainEntry(file.get(), folder.final_path(), name, false, nullptr)) return INVALID_HANDLE_VALUE;
  return file.release();
}

namespace {

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first = {};
  BY_HANDLE_FILE_INFORMATION second = {};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

bool IsStillEntry(const Folder& parent, const std::wstring& name, const Folder& folder) {
  // Asked with no access beyond attributes, so that the held folder's sharing does not refuse it.
  UniqueFile entry(OpenRelative(parent.handle(), name, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, 0));
  if (!entry.valid()) return false;
  if (!IsPlainEntry(entry.get(), parent.final_path(), name, true, nullptr)) return false;
  if (!SameFile(entry.get(), folder.handle())) {
    SetLastError(nofollow::kLinkRefusedError);
    return false;
  }
  return true;
}

namespace {

// Whether a rename to `new_name` can be asked at all: ntdll's calls found, one component of at most
// 255 characters. False with the last error set.
bool CanRenameTo(const std::wstring& new_name) {
  const NtCalls& nt = Nt();
  if (nt.set_information == nullptr || nt.to_error == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  if (new_name.empty() || new_name.size() > 255 || new_name.find_first_of(L"\\/") != std::wstring::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

}  // namespace

bool RenameByHandle(HANDLE entry, const Folder& to, const std::wstring& new_name, bool replace) {
  if (!CanRenameTo(new_name)) return false;
  const NtCalls& nt = Nt();
  const size_t name_bytes = new_name.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = to.handle();
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, new_name.data(), name_bytes);
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS status = nt.set_information(entry, &status_block, rename, static_cast<ULONG>(buffer.size()),
                                             kFileRenameInformationClass);
  if (status < 0) {
    SetLastError(status == kStatusObjectNameCollision ? ERROR_ALREADY_EXISTS : nt.to_error(status));
    return false;
  }
  return true;
}

bool MoveFolder(Folder* folder, const Folder& from, const std::wstring& name, const Folder& to,
                const std::wstring& new_name) {
  if (!CanRenameTo(new_name) || !IsStillEntry(from, name, *folder)) return false;
  if (!RenameByHandle(folder->handle(), to, new_name, false)) return false;
  folder->path_ = to.path() + L"\\" + new_name;
  std::wstring final;
  folder->final_path_ = FinalPath(folder->handle(), &final) ? std::move(final) : pathtext::Join(to.final_path(), new_name);
  return true;
}

SourceFile OpenCrashFile(const std::wstring& path, const Folder& temp, bool with_delete) {
  SourceFile source;
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ | (with_delete ? DELETE : 0),
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) {
    source.error = GetLastError();
    return source;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    source.error = GetLastError();
    return source;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    source.refusal = kRefusedLink;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file.get()) != FILE_TYPE_DISK) {
    source.refusal = kRefusedNotAFile;
  } else if (info.nNumberOfLinks != 1) {
    source.refusal = kRefusedHardLinks;
  } else if (!temp.valid()) {
    source.refusal = kRefusedTempUnverified;
  } else {
    std::wstring final;
    if (!FinalPath(file.get(), &final)) {
      source.refusal = kRefusedNoFinalPath;
    } else if (EqualIgnoringCase(WithoutTrailingSeparator(final), WithoutTrailingSeparator(temp.final_path())) ||
               !nofollow::IsSameOrInsideFolder(final.c_str(), temp.final_path().c_str())) {
      // Where the handle really leads, not what its path says: a link on the way shows here.
      source.refusal = kRefusedOutsideTemp;
    }
  }
  if (source.refusal != nullptr) {
    source.error = nofollow::kLinkRefusedError;
    return source;
  }
  source.handle = file.release();
  return source;
}

bool CopyContents(HANDLE from, HANDLE to, uint64_t* copied, uint64_t limit) {
  std::vector<char> buffer(kCopyChunk);
  *copied = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), kCopyChunk, &got, nullptr)) return false;
    if (got == 0) return true;
    if (got > limit - *copied) {
      SetLastError(ERROR_FILE_TOO_LARGE);
      return false;
    }
    DWORD written = 0;
    if (!WriteFile(to, buffer.data(), got, &written, nullptr)) return false;
    if (written != got) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    *copied += got;
  }
}

namespace {

bool ListThrough(HANDLE folder, std::vector<Entry>* entries) {
  entries->clear();
  std::vector<unsigned char> buffer(kListingBytes);
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, info_class, buffer.data(), kListingBytes)) {
      return GetLastError() == ERROR_NO_MORE_FILES;
    }
    info_class = FileIdBothDirectoryInfo;
    size_t offset = 0;
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Entry entry;
        entry.name = name;
        entry.attributes = record->FileAttributes;
        entry.last_write = static_cast<uint64_t>(record->LastWriteTime.QuadPart);
        entries->push_back(std::move(entry));
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
}

// One folder on the way down of a removal: held open, its entries listed, the next one to remove.
struct RemovalLevel {
  UniqueFile handle;
  DWORD attributes = 0;
  std::wstring final_path;
  std::vector<Entry> entries;
  size_t next = 0;
  bool all_removed = true;
};

// What became of the entry `name` of `parent` when it was opened for removal.
enum class Opened { kDone, kFailed, kFolder };

// Removes the open file or link `entry`, read-only or not as `how` allows.
bool RemoveEntry(HANDLE entry, DWORD attributes, const TreeRemoval& how) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !how.read_only_too) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return ClearReadOnly(entry, attributes) && SetDeleteDisposition(entry);
}

// Opens `name` of `parent` (whose final path is `parent_final`) for removal: a link, a file or an
// entry that is gone already is dealt with at once; a folder is listed and handed back in `level`,
// unless it lies too deep (`descend` false): it is then left whole. The tree's own top (`top`)
// must be what `how` admits.
Opened OpenForRemoval(HANDLE parent, const std::wstring& parent_final, const std::wstring& name, bool top,
                      bool descend, const TreeRemoval& how, RemovalLevel* level) {
  const bool checked = top && how.admit != nullptr;
  UniqueFile entry(OpenRelative(parent, name,
                                DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, 0));
  if (!entry.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND && !checked ? Opened::kDone : Opened::kFailed;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(entry.get(), &info)) return Opened::kFailed;
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (checked && (link || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
    // Only a plain folder can be what the caller removes trees of.
    SetLastError(nofollow::kLinkRefusedError);
    return Opened::kFailed;
  }
  if (link) {
    // Opened as itself: the link goes, its target stays.
    return RemoveEntry(entry.get(), info.dwFileAttributes, how) ? Opened::kDone : Opened::kFailed;
  }
  std::wstring final;
  if (!FinalPath(entry.get(), &final)) return Opened::kFailed;
  if (!IsEntryOf(final, parent_final, name)) {
    // The system followed a link at this name: neither it nor anything behind it is touched.
    SetLastError(nofollow::kLinkRefusedError);
    return Opened::kFailed;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return RemoveEntry(entry.get(), info.dwFileAttributes, how) ? Opened::kDone : Opened::kFailed;
  }
  if (!descend) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return Opened::kFailed;
  }
  // Seen through the very handle that removes it, so that nothing swapped in meanwhile is admitted.
  if (checked && !how.admit(entry.get())) {
    SetLastError(nofollow::kLinkRefusedError);
    return Opened::kFailed;
  }
  if (!ListThrough(entry.get(), &level->entries)) return Opened::kFailed;
  level->handle.reset(entry.release());
  level->attributes = info.dwFileAttributes;
  level->final_path = std::move(final);
  return Opened::kFolder;
}

}  // namespace

// Depth first, without recursion: a folder nested as deep as `how.max_depth` is left as it is, so
// that however deep a same-user process nests folders, the stack and the handles held stay bounded.
bool RemoveTreeIn(HANDLE parent, const std::wstring& parent_final, const std::wstring& name, const TreeRemoval& how) {
  std::vector<RemovalLevel> levels;
  levels.emplace_back();
  switch (OpenForRemoval(parent, parent_final, name, true, how.max_depth > 0, how, &levels.back())) {
    case Opened::kDone:
      return true;
    case Opened::kFailed:
      return false;
    case Opened::kFolder:
      break;
  }
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    RemovalLevel& top = levels.back();
    if (top.next < top.entries.size()) {
      const std::wstring child = top.entries[top.next++].name;
      RemovalLevel next;
      const Opened opened =
          OpenForRemoval(top.handle.get(), top.final_path, child, false, levels.size() < how.max_depth, how, &next);
      if (opened == Opened::kFailed) {
        top.all_removed = false;
        error = GetLastError();
      } else if (opened == Opened::kFolder) {
        levels.push_back(std::move(next));
      }
      continue;
    }
    // Everything below is gone (or stays): the folder itself, once its handle closes.
    bool removed = top.all_removed;
    if (removed && !RemoveEntry(top.handle.get(), top.attributes, how)) {
      removed = false;
      error = GetLastError();
    }
    levels.pop_back();
    if (levels.empty()) {
      if (!removed) SetLastError(error);
      return removed;
    }
    if (!removed) levels.back().all_removed = false;
  }
}

bool ListFolder(const Folder& folder, std::vector<Entry>* entries) { return ListThrough(folder.handle(), entries); }

bool RemoveTree(const Folder& parent, const std::wstring& name) {
  return RemoveTreeIn(parent.handle(), parent.final_path(), name, TreeRemoval());
}

}  // namespace safefiles
