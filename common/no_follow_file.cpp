#include "no_follow_file.h"

#include <winternl.h>

#include <climits>
#include <cstdint>
#include <cwchar>
#include <utility>

#include "heap_block.h"
#include "path_text.h"
#include "unique_handle.h"

namespace nofollow {
namespace {

// Paths that these checks compare: the library's and the reporter's paths are far shorter.
constexpr DWORD kMaxComparedPath = 2048;

// A process may swap a name between our attempts; after this many rounds the name is refused.
constexpr int kOpenRounds = 3;

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL;

using pathtext::EqualIgnoringCase;
using pathtext::IsSeparator;

// The offset of the final component of `path`, and the length of the folder part before it
// (0 when the path names the current folder's entry; -1 when it has no parent, a drive root).
struct Split {
  size_t name = 0;
  size_t folder_length = 0;
  bool has_folder = false;
};

Split SplitFinalComponent(const wchar_t* path) {
  Split split;
  const size_t length = std::wcslen(path);
  for (size_t i = length; i > 0; --i) {
    if (IsSeparator(path[i - 1])) {
      split.name = i;
      split.folder_length = i - 1;
      split.has_folder = true;
      break;
    }
  }
  // "C:\name": the parent is the root "C:\", which keeps its separator.
  if (split.has_folder && split.folder_length == 2 && path[1] == L':') split.folder_length = 3;
  if (split.has_folder && split.folder_length == 0) split.folder_length = 1;  // "\name"
  return split;
}

HANDLE OpenFolderFollowing(const wchar_t* path) {
  return CreateFileW(path, kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// True when the opened `handle` is the entry named by the final component of `path` in its
// parent folder, not something that a link at that name led to.
bool FinalComponentIsItself(HANDLE handle, const wchar_t* path) {
  const Split split = SplitFinalComponent(path);
  const wchar_t* name = path + split.name;
  if (*name == L'\0') return true;  // a root or a trailing separator: nothing of its own to compare
  // The three paths live on the heap: a crash path that runs on what a stack overflow left of the
  // stack opens its files through here, and 12 KB of frame would end it.
  HeapBlock paths(3 * static_cast<SIZE_T>(kMaxComparedPath) * sizeof(wchar_t));
  if (!paths) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  wchar_t* const opened = paths.as<wchar_t>();
  wchar_t* const parent_path = opened + kMaxComparedPath;
  wchar_t* const expected = parent_path + kMaxComparedPath;
  if (!FinalPathOf(handle, opened, kMaxComparedPath)) return false;

  if (!split.has_folder) {
    parent_path[0] = L'.';
    parent_path[1] = L'\0';
  } else {
    if (split.folder_length >= kMaxComparedPath) return false;
    std::wmemcpy(parent_path, path, split.folder_length);
    parent_path[split.folder_length] = L'\0';
  }
  UniqueFile parent(OpenFolderFollowing(parent_path));
  if (parent.get() == INVALID_HANDLE_VALUE) return false;
  if (!FinalPathOf(parent.get(), expected, kMaxComparedPath)) return false;

  // The opened entry must be <parent's final path>\<name>.
  const size_t parent_length = std::wcslen(expected);
  const size_t opened_length = std::wcslen(opened);
  size_t offset = parent_length;
  if (parent_length == 0 || !IsSeparator(expected[parent_length - 1])) ++offset;
  if (opened_length <= offset) return false;
  if (!EqualIgnoringCase(opened, parent_length, expected, parent_length)) return false;
  if (offset > parent_length && !IsSeparator(opened[parent_length])) return false;
  const size_t name_length = std::wcslen(name);
  return EqualIgnoringCase(opened + offset, opened_length - offset, name, name_length);
}

bool IsPlainFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
  return info.nNumberOfLinks <= 1;
}

HANDLE Open(const wchar_t* path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
  return CreateFileW(path, access, share, nullptr, creation, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opens an existing entry, or creates it new: never OPEN_ALWAYS, which would create the target of a
// dangling link.
HANDLE OpenOrCreateNew(const wchar_t* path, DWORD access, DWORD share, DWORD flags) {
  for (int round = 0; round < kOpenRounds; ++round) {
    HANDLE handle = Open(path, access, share, OPEN_EXISTING, flags);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) return handle;
    handle = Open(path, access, share, CREATE_NEW, flags);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
    // The name exists yet does not open as a file: another process was quicker, or a dangling
    // link stands there. Look once more.
  }
  SetLastError(kLinkRefusedError);
  return INVALID_HANDLE_VALUE;
}

// ntdll's own exports, looked up at first use: the relative open has no kernel32 form. A plain
// pointer pair, no guarded static: a second thread that looks them up too finds the same values.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);
NtCreateFileCall nt_create_file = nullptr;
StatusToErrorCall nt_status_to_error = nullptr;

bool ResolveNtCalls() {
  if (nt_create_file != nullptr && nt_status_to_error != nullptr) return true;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  nt_status_to_error = reinterpret_cast<StatusToErrorCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  nt_create_file = reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
  return nt_create_file != nullptr && nt_status_to_error != nullptr;
}

constexpr ULONG kSynchronousIo = 0x00000020;     // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG kCaseInsensitive = 0x00000040;   // OBJ_CASE_INSENSITIVE
constexpr size_t kMaxComponent = 255;

// What a held folder may do: list, make files and folders in it, tell its final path.
constexpr DWORD kHeldFolderAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                                    FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

}  // namespace

namespace {

// NtCreateFile relative to `folder` with `length` characters of `name`.
HANDLE OpenRelativeRaw(HANDLE folder, const wchar_t* name, size_t length, DWORD access, DWORD share,
                       unsigned long disposition, unsigned long kind, DWORD attributes) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object = {};
  object.Length = sizeof object;
  object.RootDirectory = folder;
  object.ObjectName = &text;
  object.Attributes = kCaseInsensitive;
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status = nt_create_file(&handle, access | SYNCHRONIZE, &object, &status_block, nullptr, attributes, share,
                                         disposition, kind | kSynchronousIo | kOpenReparsePoint, nullptr, 0);
  if (status < 0) {
    SetLastError(nt_status_to_error(status));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

HANDLE OpenRelative(HANDLE folder, const wchar_t* name, DWORD access, DWORD share, unsigned long disposition,
                    unsigned long kind, DWORD attributes) {
  if (!ResolveNtCalls()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const size_t length = name != nullptr ? std::wcslen(name) : 0;
  if (length == 0 || length > kMaxComponent || std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0 ||
      std::wcspbrk(name, L"\\/") != nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return OpenRelativeRaw(folder, name, length, access, share, disposition, kind, attributes);
}

namespace {

// The two paths that IsEntryItself compares, kept off the stack: the crash path opens its files
// through it, perhaps on what an overflow left of a thread's stack. A pair is claimed without a
// lock; only when more threads compare at once than there are pairs does a check take its pair
// from the heap (never on a crash path, which runs on one thread or two).
constexpr int kComparedPathPairs = 8;
struct ComparedPaths {
  wchar_t opened[kMaxComparedPath];
  wchar_t expected[kMaxComparedPath];
};
ComparedPaths compared_paths[kComparedPathPairs];
volatile LONG compared_paths_taken[kComparedPathPairs];

class ComparedPathsHeld {
 public:
  ComparedPathsHeld() {
    for (int pair = 0; pair < kComparedPathPairs; ++pair) {
      if (InterlockedCompareExchange(&compared_paths_taken[pair], 1, 0) == 0) {
        pair_ = pair;
        paths_ = &compared_paths[pair];
        return;
      }
    }
    paths_ = static_cast<ComparedPaths*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ComparedPaths)));
  }
  ~ComparedPathsHeld() {
    if (pair_ >= 0) {
      InterlockedExchange(&compared_paths_taken[pair_], 0);
    } else if (paths_ != nullptr) {
      const LastErrorKeeper keep_last_error;
      HeapFree(GetProcessHeap(), 0, paths_);
    }
  }
  ComparedPathsHeld(const ComparedPathsHeld&) = delete;
  ComparedPathsHeld& operator=(const ComparedPathsHeld&) = delete;
  ComparedPaths* get() const { return paths_; }

 private:
  int pair_ = -1;
  ComparedPaths* paths_ = nullptr;
};

}  // namespace

bool IsEntryItself(HANDLE handle, HANDLE folder, const wchar_t* name, bool want_folder) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || is_folder != want_folder ||
      (!is_folder && info.nNumberOfLinks > 1)) {
    SetLastError(kLinkRefusedError);
    return false;
  }
  // Where the handle leads against where the folder lies: a link that was followed shows as another
  // final path. A handle whose final path cannot be read at all is refused too.
  const ComparedPathsHeld paths;
  if (paths.get() == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  wchar_t* const opened = paths.get()->opened;
  wchar_t* const expected = paths.get()->expected;
  if (!FinalPathOf(handle, opened, kMaxComparedPath) || !FinalPathOf(folder, expected, kMaxComparedPath)) {
    SetLastError(kLinkRefusedError);
    return false;
  }
  size_t parent_length = std::wcslen(expected);
  while (parent_length > 0 && IsSeparator(expected[parent_length - 1])) --parent_length;
  const size_t opened_length = std::wcslen(opened);
  const size_t name_length = std::wcslen(name);
  // A name with '~' may be a short name, which the final path shows long: its folder part counts.
  const bool short_name = std::wcschr(name, L'~') != nullptr;
  const bool itself = opened_length > parent_length + 1 && EqualIgnoringCase(opened, parent_length, expected, parent_length) &&
                      IsSeparator(opened[parent_length]) &&
                      std::wcspbrk(opened + parent_length + 1, L"\\/") == nullptr &&
                      (short_name || EqualIgnoringCase(opened + parent_length + 1, opened_length - parent_length - 1,
                                                       name, name_length));
  if (!itself) {
    SetLastError(kLinkRefusedError);
    return false;
  }
  return true;
}

namespace {

// The verified `file` handed to the caller, emptied first when `disposition` asks it; an emptying
// that fails closes it, with the last error of the failure.
HANDLE Handed(UniqueFile file, Disposition disposition) {
  if (disposition == Disposition::kTruncate) {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
      return INVALID_HANDLE_VALUE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return file.release();
}

}  // namespace

HANDLE OpenFileIn(HANDLE folder, const wchar_t* name, DWORD access, DWORD share, Disposition disposition,
                  DWORD attributes) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (disposition == Disposition::kOpenExisting) {
    opened = OpenRelative(folder, name, access, share, kRelativeOpen, kFileEntry, attributes);
  } else if (disposition == Disposition::kCreateNew) {
    opened = OpenRelative(folder, name, access, share, kRelativeCreate, kFileEntry, attributes);
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS) SetLastError(ERROR_FILE_EXISTS);
  } else {
    // Opened when it exists, else created new: never a creation through a dangling link.
    SetLastError(kLinkRefusedError);
    for (int round = 0; round < kOpenRounds && opened == INVALID_HANDLE_VALUE; ++round) {
      opened = OpenRelative(folder, name, access, share, kRelativeOpen, kFileEntry, attributes);
      if (opened != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) break;
      opened = OpenRelative(folder, name, access, share, kRelativeCreate, kFileEntry, attributes);
      if (opened != INVALID_HANDLE_VALUE) break;
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
      SetLastError(kLinkRefusedError);
    }
  }
  UniqueFile file(opened);
  if (file.get() == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!IsEntryItself(file.get(), folder, name, false)) return INVALID_HANDLE_VALUE;
  return Handed(std::move(file), disposition);
}

HANDLE OpenFolderIn(HANDLE parent, const wchar_t* name, bool create) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE opened = OpenRelative(parent, name, kHeldFolderAccess, kShare, kRelativeOpen, kFolderEntry);
  if (opened == INVALID_HANDLE_VALUE && create &&
      (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
    opened = OpenRelative(parent, name, kHeldFolderAccess, kShare, kRelativeCreate, kFolderEntry);
    // Another process was quicker: what it made is checked like any existing folder.
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS) {
      opened = OpenRelative(parent, name, kHeldFolderAccess, kShare, kRelativeOpen, kFolderEntry);
    }
  }
  if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_DIRECTORY) SetLastError(kLinkRefusedError);
  UniqueFile folder(opened);
  if (folder.get() == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!IsEntryItself(folder.get(), parent, name, true)) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return folder.release();
}

HANDLE OpenFileNoFollow(const wchar_t* path, DWORD access, DWORD share, Disposition disposition, DWORD flags) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  switch (disposition) {
    case Disposition::kOpenExisting:
      opened = Open(path, access, share, OPEN_EXISTING, flags);
      break;
    case Disposition::kOpenAlways:
    case Disposition::kTruncate:
      opened = OpenOrCreateNew(path, access, share, flags);
      break;
    case Disposition::kCreateNew:
      opened = Open(path, access, share, CREATE_NEW, flags);
      break;
  }
  UniqueFile file(opened);
  if (file.get() == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!IsPlainFile(file.get()) || !FinalComponentIsItself(file.get(), path)) {
    SetLastError(kLinkRefusedError);
    return INVALID_HANDLE_VALUE;
  }
  return Handed(std::move(file), disposition);
}

namespace {

using NtQueryObjectCall = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kObjectNameInformation = 1;

// Wine's GetFinalPathNameByHandleW reads the name into a buffer of MAX_PATH characters and fails
// with ERROR_MORE_DATA beyond it; ntdll gives the same name ("\??\Z:\...") into a buffer of any
// size. Windows answers a long path itself and never comes here. The answer is read into `buffer`
// itself (no heap, for the crash path), then moved to its start as "Z:\..." or "\\server\share".
bool LongFinalPathOf(HANDLE handle, wchar_t* buffer, DWORD capacity) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<NtQueryObjectCall>(
                                            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  if (query == nullptr) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t aligned = (start + alignof(UNICODE_STRING) - 1) & ~(uintptr_t{alignof(UNICODE_STRING)} - 1);
  const uint64_t bytes = uint64_t{capacity} * sizeof(wchar_t) - (aligned - start);
  if (bytes <= sizeof(UNICODE_STRING) || bytes > ULONG_MAX) return false;
  ULONG returned = 0;
  if (query(handle, kObjectNameInformation, reinterpret_cast<void*>(aligned), static_cast<ULONG>(bytes), &returned) < 0) {
    return false;
  }
  const UNICODE_STRING* name = reinterpret_cast<const UNICODE_STRING*>(aligned);
  const size_t length = name->Length / sizeof(wchar_t);
  // Only the DOS devices' form: "\Device\..." names no drive.
  if (name->Buffer == nullptr || length < 4 || std::wcsncmp(name->Buffer, L"\\??\\", 4) != 0) return false;
  const bool unc = length >= 8 && std::wcsncmp(name->Buffer, L"\\??\\UNC\\", 8) == 0;
  const wchar_t* const rest = name->Buffer + (unc ? 8 : 4);
  const size_t rest_length = length - (unc ? 8 : 4);
  const size_t prefix = unc ? 2 : 0;
  if (prefix + rest_length >= capacity) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::wmemmove(buffer + prefix, rest, rest_length);
  if (unc) buffer[0] = buffer[1] = L'\\';
  buffer[prefix + rest_length] = L'\0';
  return true;
}

}  // namespace

bool FinalPathOf(HANDLE handle, wchar_t* buffer, DWORD capacity) {
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) {
    if (GetLastError() != ERROR_MORE_DATA) return false;
    const DWORD error = GetLastError();
    if (LongFinalPathOf(handle, buffer, capacity)) return true;
    if (GetLastError() != ERROR_FILENAME_EXCED_RANGE) SetLastError(error);
    return false;
  }
  if (length >= capacity) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // "\\?\C:\x" becomes "C:\x"; "\\?\UNC\server\share" becomes "\\server\share".
  if (std::wcsncmp(buffer, L"\\\\?\\UNC\\", 8) == 0) {
    std::wmemmove(buffer + 2, buffer + 8, length - 8 + 1);
  } else if (std::wcsncmp(buffer, L"\\\\?\\", 4) == 0) {
    std::wmemmove(buffer, buffer + 4, length - 4 + 1);
  }
  return true;
}

bool IsSameOrInsideFolder(const wchar_t* path, const wchar_t* folder) {
  size_t folder_length = std::wcslen(folder);
  while (folder_length > 0 && IsSeparator(folder[folder_length - 1])) --folder_length;
  const size_t path_length = std::wcslen(path);
  if (folder_length == 0 || path_length < folder_length) return false;
  if (!EqualIgnoringCase(path, folder_length, folder, folder_length))
    return false;
  return path_length == folder_length || IsSeparator(path[folder_length]);
}

}  // namespace nofollow
