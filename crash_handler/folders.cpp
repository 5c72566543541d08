#include "folders.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "crash_handler.h"
#include "handover.h"
#include "library_state.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "safe_files.h"
#include "system_library.h"
#include "unique_handle.h"

namespace {

// FOLDERID_LocalAppData, spelled out so that no GUID library is needed.
constexpr GUID kLocalAppDataFolderId = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

constexpr char kTimeCodeClaimPrefix[] = "Local\\bootstrapper-timecode-";
constexpr unsigned kTimeCodeClaimAttempts = 1000;  // a second's worth of taken milliseconds
constexpr ULONGLONG kFileTimeTicksPerMillisecond = 10000;
constexpr size_t kModulePathCapacity = 1024;  // the executable's path before it is split

// CoTaskMemFree from ole32.dll, loaded only where a failed known-folder lookup left a text: importing
// ole32.dll would start it (and combase.dll) in every run for this one rare call.
struct Ole32Functions {
  decltype(&::CoTaskMemFree) CoTaskMemFree = nullptr;
};
bool ResolveOle32(HMODULE module, Ole32Functions* functions) {
  return ResolveSystemFunctions(module, "CoTaskMemFree", &functions->CoTaskMemFree);
}
void FreeShellText(PWSTR text) {
  if (text == nullptr) return;
  if (const Ole32Functions* ole32 = LoadSystemFunctions<Ole32Functions, ResolveOle32>(L"ole32.dll")) {
    ole32->CoTaskMemFree(text);
  }
}

wchar_t executable_folder[kPathCapacity];
wchar_t crash_handler_app_path[kPathCapacity];
wchar_t first_party_launcher_path[kPathCapacity];
char executable_name[kNarrowTextCapacity];
char time_code[kNarrowTextCapacity];
char shared_mutex_name[kNarrowTextCapacity];
wchar_t crash_report_folder[kPathCapacity];
wchar_t temp_folder[kTempFolderCapacity];
wchar_t data_file_path[kPathCapacity];
bool temp_folder_unavailable = false;  // the temporary-files folder fits no buffer, even in short form

// Room for the longest temporary-files folder the system gives, to ask for its short form.
constexpr size_t kLongPathCapacity = 32767;
constexpr char kFallbackTempName[] = "Temp";
wchar_t long_temp_path[kLongPathCapacity];

PWSTR local_app_data_folder = nullptr;  // the shell's text, held for the process lifetime
wchar_t crash_report_fallback_base[kPathCapacity];
bool crash_report_folder_unavailable = false;  // neither the shell nor the system gave a base

// Copies `text` into `buffer` cut to `capacity` characters with the terminator; false when cut.
template <typename Char>
bool CopyText(Char* buffer, size_t capacity, const Char* text) {
  size_t length = 0;
  while (text[length] != 0 && length + 1 < capacity) {
    buffer[length] = text[length];
    ++length;
  }
  buffer[length] = 0;
  return text[length] == 0;
}

size_t FindFileNameStart(const wchar_t* path) { return pathtext::FileNameOffset(path, wcslen(path)); }

bool CreateFolderOrFindIt(const wchar_t* path) {
  return CreateDirectoryW(path, nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

// What the run's own folder is held with: listing, making files and folders in it, telling its
// final path; no delete sharing, so that it cannot be renamed or replaced while the run lives.
constexpr DWORD kRunFolderAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                                   FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Final paths of the trimmed tree, and how deep the removal goes into a run folder: a run's own
// files lie a level or two down, so a folder deeper than this is none the library made.
constexpr size_t kFinalPathCapacity = 1024;
constexpr size_t kRemovalDepthLimit = 16;
constexpr DWORD kListingBytes = 4096;  // directory records read per call, on the stack

// `folder` + "\" + `name` (`name_length` characters) into `buffer`; false when it does not fit.
bool JoinFinal(wchar_t* buffer, size_t capacity, const wchar_t* folder, const wchar_t* name, size_t name_length) {
  return pathtext::JoinInto(buffer, capacity, folder, wcslen(folder), name, name_length);
}

// True when the run that holds the time code `name` is still live: its claim exists.
bool IsLiveRun(const wchar_t* name, size_t name_length) {
  wchar_t claim_name[kNarrowTextCapacity] = {};
  const int prefix_length = MultiByteToWideChar(CP_ACP, 0, kTimeCodeClaimPrefix, -1, claim_name, kNarrowTextCapacity);
  if (prefix_length <= 0 || static_cast<size_t>(prefix_length) + name_length > kNarrowTextCapacity) return false;
  wmemcpy(claim_name + prefix_length - 1, name, name_length);
  claim_name[prefix_length - 1 + name_length] = L'\0';
  const HANDLE claim = OpenMutexW(SYNCHRONIZE, FALSE, claim_name);
  if (claim != nullptr) {
    CloseHandle(claim);
    return true;
  }
  return GetLastError() != ERROR_FILE_NOT_FOUND;  // a claim that exists but does not open is held too
}

// Calls `visit(record)` for each entry of the open folder `folder`, "." and ".." left out, reading
// the listing through the handle itself; false when the listing could not be read to its end.
template <typename Visit>
bool ForEachEntry(HANDLE folder, Visit visit) {
  alignas(LONGLONG) unsigned char records[kListingBytes];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, kind, records, kListingBytes)) return GetLastError() == ERROR_NO_MORE_FILES;
    kind = FileIdBothDirectoryInfo;
    for (DWORD offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(records + offset);
      const size_t name_length = record->FileNameLength / sizeof(wchar_t);
      const bool dots = (name_length == 1 && record->FileName[0] == L'.') ||
                        (name_length == 2 && record->FileName[0] == L'.' && record->FileName[1] == L'.');
      if (!dots) visit(*record, name_length);
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
}

// True when the open folder `folder` holds the library's run marker as a plain file of its own.
bool HoldsRunMarker(HANDLE folder) {
  const UniqueFile marker(nofollow::OpenFileIn(folder, kRunFolderMarkerName, FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nofollow::Disposition::kOpenExisting));
  return marker.get() != INVALID_HANDLE_VALUE;
}

// The subfolder `name` (narrow, the system's code page) of the held folder `parent`, made when
// `create` and missing, verified as itself and held; INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenSubfolderOf(HANDLE parent, const char* name, bool create) {
  wchar_t wide[kNarrowTextCapacity] = {};
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, kNarrowTextCapacity) <= 1) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return nofollow::OpenFolderIn(parent, wide, create);
}

// A base folder given as a path (the temp or the local application-data folder), opened as a
// plain folder (no reparse point) to hold; INVALID_HANDLE_VALUE otherwise.
HANDLE OpenBaseFolder(const wchar_t* path) {
  UniqueFile base(CreateFileW(path, FILE_LIST_DIRECTORY | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                  SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info = {};
  if (base.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(base.get(), &info)) return INVALID_HANDLE_VALUE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(nofollow::kLinkRefusedError);
    return INVALID_HANDLE_VALUE;
  }
  return base.release();
}

// The crash report folder, held for the process lifetime once made through its chain.
UniqueFile crash_report_folder_handle;

// The runs' root: `base` (the user's temporary-files folder), then "Korvalis", then "bootstrapper",
// each created when missing and opened as a folder that is no reparse point, held without delete
// sharing so that none of them can be renamed or replaced; the root's final path must be the base's
// joined with both names. False when any of it does not hold.
struct VerifiedRoot {
  UniqueFile levels[3];
  wchar_t final_path[kFinalPathCapacity];
};

// Held for the process lifetime, with the run's own folder, once they are verified.
VerifiedRoot temp_root;
UniqueFile run_folder;

bool OpenVerifiedRoot(const wchar_t* base, VerifiedRoot& root) {
  wchar_t path[kFinalPathCapacity] = {};
  if (!CopyText(path, kFinalPathCapacity, base)) return false;
  size_t length = wcslen(path);
  while (length > 3 && (path[length - 1] == L'\\' || path[length - 1] == L'/')) path[--length] = L'\0';

  // The base in the form the system gave (perhaps short): its own attributes are what is checked.
  root.levels[0].reset(OpenBaseFolder(path));
  if (root.levels[0].get() == INVALID_HANDLE_VALUE ||
      !nofollow::FinalPathOf(root.levels[0].get(), root.final_path, kFinalPathCapacity)) {
    return false;
  }
  const char* names[] = {kCompanyFolderName, kProjectName};
  for (int level = 1; level < 3; ++level) {
    // Made and opened relative to the level above, held already: a folder above it renamed or
    // re-pointed since leads nowhere.
    root.levels[level].reset(OpenSubfolderOf(root.levels[level - 1].get(), names[level - 1], true));
    if (root.levels[level].get() == INVALID_HANDLE_VALUE ||
        !nofollow::FinalPathOf(root.levels[level].get(), root.final_path, kFinalPathCapacity)) {
      return false;
    }
  }
  return true;
}

// The user's temporary-files folder, in its short form when only that fits `capacity`; when the
// system gives none that fits (Wine gives none for a TMP beyond 260 characters), "Temp" in the
// local application-data folder, Windows's own default for it. False, with `base` empty, when
// neither fits.
bool GetTempBase(wchar_t* base, size_t capacity) {
  base[0] = L'\0';
  const DWORD length = GetTempPathW(static_cast<DWORD>(capacity), base);
  if (length != 0 && length < capacity) return true;
  base[0] = L'\0';
  if (length != 0 && length < kLongPathCapacity &&
      GetTempPathW(static_cast<DWORD>(kLongPathCapacity), long_temp_path) != 0) {
    const DWORD short_length = GetShortPathNameW(long_temp_path, base, static_cast<DWORD>(capacity));
    if (short_length != 0 && short_length < capacity) return true;
    base[0] = L'\0';
  }
  GetCrashReportFolder();  // makes sure the shell's folder has been asked for
  if (local_app_data_folder == nullptr || !JoinPath(base, capacity, local_app_data_folder, kFallbackTempName)) {
    base[0] = L'\0';
    return false;
  }
  return CreateFolderOrFindIt(base);
}

}  // namespace

bool JoinPath(wchar_t* buffer, size_t capacity, const wchar_t* left, const char* right) {
  wchar_t joined[kModulePathCapacity] = {};
  const bool left_whole = CopyText(joined, kModulePathCapacity, left);
  size_t length = wcslen(joined);
  bool whole = left_whole && length + 1 < kModulePathCapacity;
  if (whole) joined[length++] = L'\\';
  const size_t room = kModulePathCapacity - length;
  if (right[0] != '\0' && room > 1) {
    // Narrow names are in the system's code page; at most `room - 1` wide characters are kept.
    const int right_bytes = static_cast<int>(std::min(strlen(right), room - 1));
    const int written =
        MultiByteToWideChar(CP_ACP, 0, right, right_bytes, joined + length, static_cast<int>(room - 1));
    if (written <= 0 || static_cast<size_t>(right_bytes) < strlen(right)) whole = false;
    length += written > 0 ? static_cast<size_t>(written) : 0;
  }
  joined[length] = L'\0';
  return CopyText(buffer, capacity, joined) && whole;
}

void FormatTimeCode(const SYSTEMTIME& time, char* buffer, size_t capacity) {
  snprintf(buffer, capacity, "%04hu%02hu%02hu-%02hu%02hu%02hu%03hu", time.wYear, time.wMonth, time.wDay, time.wHour,
           time.wMinute, time.wSecond, time.wMilliseconds);
}

void ClaimTimeCode(SYSTEMTIME start, char* buffer, size_t capacity) {
  SYSTEMTIME time = start;
  for (unsigned attempt = 0; attempt < kTimeCodeClaimAttempts; ++attempt) {
    FormatTimeCode(time, buffer, capacity);
    char claim_name[kNarrowTextCapacity] = {};
    snprintf(claim_name, sizeof claim_name, "%s%s", kTimeCodeClaimPrefix, buffer);
    const HANDLE claim = CreateMutexA(nullptr, FALSE, claim_name);
    if (claim == nullptr) return;  // nothing to claim with: keep this code
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;  // ours; the handle stays open until the process ends
    CloseHandle(claim);

    // Another live process holds this code: take the next millisecond.
    FILETIME file_time = {};
    if (!SystemTimeToFileTime(&time, &file_time)) return;
    ULARGE_INTEGER ticks = {};
    ticks.LowPart = file_time.dwLowDateTime;
    ticks.HighPart = file_time.dwHighDateTime;
    ticks.QuadPart += kFileTimeTicksPerMillisecond;
    file_time.dwLowDateTime = ticks.LowPart;
    file_time.dwHighDateTime = ticks.HighPart;
    if (!FileTimeToSystemTime(&file_time, &time)) return;
  }
}

const wchar_t* GetExecutableFolder() {
  if (executable_folder[0] != L'\0') return executable_folder;
  wchar_t path[kModulePathCapacity] = {};
  GetModuleFileNameW(nullptr, path, static_cast<DWORD>(kModulePathCapacity));
  // Split as drive and directory; the directory begins and ends with a separator.
  const size_t drive_length = (path[0] != L'\0' && path[1] == L':') ? 2 : 0;
  const size_t name_start = FindFileNameStart(path);
  wchar_t folder[kModulePathCapacity] = {};
  wmemcpy(folder, path, drive_length);
  folder[drive_length] = L'\\';
  wmemcpy(folder + drive_length + 1, path + drive_length, name_start - drive_length);
  CopyText(executable_folder, kPathCapacity, folder);
  return executable_folder;
}

const wchar_t* GetCrashHandlerAppPath() {
  if (crash_handler_app_path[0] == L'\0') {
    JoinPath(crash_handler_app_path, kPathCapacity, GetExecutableFolder(), kCrashReporterFileName);
  }
  return crash_handler_app_path;
}

const wchar_t* GetFirstPartyLauncherPath() {
  if (first_party_launcher_path[0] == L'\0') {
    JoinPath(first_party_launcher_path, kPathCapacity, GetExecutableFolder(), "");
  }
  return first_party_launcher_path;
}

const char* GetExecutableName() {
  if (executable_name[0] != '\0') return executable_name;
  char path[kModulePathCapacity] = {};
  GetModuleFileNameA(nullptr, path, static_cast<DWORD>(kModulePathCapacity));
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  CopyText(executable_name, kNarrowTextCapacity, name);
  return executable_name;
}

const char* GetTimeCode() {
  if (time_code[0] == '\0') {
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    ClaimTimeCode(now, time_code, sizeof time_code);
  }
  return time_code;
}

const char* GetSharedMutexName() {
  if (shared_mutex_name[0] == '\0') {
    snprintf(shared_mutex_name, sizeof shared_mutex_name, "%s%s", kSharedMutexNamePrefix, GetTimeCode());
  }
  return shared_mutex_name;
}

const wchar_t* ChooseCrashReportBase(const wchar_t* shell_folder, wchar_t* fallback, size_t capacity) {
  if (shell_folder != nullptr) return shell_folder;
  fallback[0] = L'\0';
  const DWORD length = GetTempPathW(static_cast<DWORD>(capacity), fallback);
  if (length != 0 && length < capacity) return fallback;
  fallback[0] = L'\0';
  return nullptr;
}

const wchar_t* GetCrashReportFolder() {
  if (crash_report_folder[0] != L'\0' || crash_report_folder_unavailable) return crash_report_folder;
  if (local_app_data_folder == nullptr) {
    PWSTR text = nullptr;
    if (FAILED(SHGetKnownFolderPath(kLocalAppDataFolderId, 0, nullptr, &text))) {
      FreeShellText(text);  // released whether or not the shell succeeded
      text = nullptr;
      LogError("Impossible to create the game executable folder path\n.");
    }
    local_app_data_folder = text;
  }
  const wchar_t* base = ChooseCrashReportBase(local_app_data_folder, crash_report_fallback_base, kPathCapacity);
  if (base == nullptr) {
    // An empty base would put the tree at the root of the current drive: no folder rather than that.
    crash_report_folder_unavailable = true;
    LogError("No base folder for the crash reports: neither the local application data nor a temp folder.\n");
    return crash_report_folder;
  }
  CopyText(crash_report_folder, kPathCapacity, base);
  // Each level made and opened relative to the one above, held from the base on: none is made
  // through a link, nor below a folder swapped for one meanwhile.
  UniqueFile level_handle(OpenBaseFolder(base));
  for (const char* level : {kCompanyFolderName, kProjectName, kCrashReportsFolderName}) {
    wchar_t parent[kPathCapacity] = {};
    CopyText(parent, kPathCapacity, crash_report_folder);
    JoinPath(crash_report_folder, kPathCapacity, parent, level);
    if (level_handle.get() != INVALID_HANDLE_VALUE) level_handle.reset(OpenSubfolderOf(level_handle.get(), level, true));
  }
  if (level_handle.get() == INVALID_HANDLE_VALUE) {
    LogWarning("The crash report folder [%ls] is a link or cannot be made ( code %u ).\n", crash_report_folder,
               static_cast<unsigned>(GetLastError()));
  }
  crash_report_folder_handle.reset(level_handle.release());
  return crash_report_folder;
}

void CreateCrashReportFolders() {
  const wchar_t* folder = GetCrashReportFolder();
  // No crash report folder, or not one made through its verified chain: nothing is made beneath it.
  if (folder[0] == L'\0' || crash_report_folder_handle.get() == INVALID_HANDLE_VALUE) return;
  const UniqueFile full_dumps(OpenSubfolderOf(crash_report_folder_handle.get(), kFullDumpFolderName, true));
  const UniqueFile uploaded(OpenSubfolderOf(crash_report_folder_handle.get(), kUploadedFolderName, true));
  if (uploaded.get() != INVALID_HANDLE_VALUE) {
    const UniqueFile failed_attempts(OpenSubfolderOf(uploaded.get(), kFailedAttemptsFolderName, true));
  }
}

uint16_t ListSubfolders(SubfolderEntry* entries, uint16_t capacity, HANDLE root, const wchar_t* folder) {
  uint16_t count = 0;
  ForEachEntry(root, [&](const FILE_ID_BOTH_DIR_INFO& record, size_t name_length) {
    if (count >= capacity || (record.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
    if (IsLiveRun(record.FileName, name_length)) return;  // its run still uses it: neither kept nor removed
    SubfolderEntry& entry = entries[count];
    // A path cut to the buffer could name another folder: such an entry is skipped, never removed.
    if (name_length + 1 > kPathCapacity || !JoinFinal(entry.path, kPathCapacity, folder, record.FileName, name_length))
      return;
    wmemcpy(entry.name, record.FileName, name_length);
    entry.name[name_length] = L'\0';
    // Not the library's: neither counted nor removed.
    const UniqueFile candidate(nofollow::OpenRelative(root, entry.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE |
                                                      FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                      nofollow::kRelativeOpen, nofollow::kFolderEntry));
    if (candidate.get() == INVALID_HANDLE_VALUE || !HoldsRunMarker(candidate.get())) return;
    entry.last_write_time = record.LastWriteTime.QuadPart;
    ++count;
  });
  return count;
}

bool TrimOldTempFolders(const wchar_t* temp_base, const wchar_t* folder, uint16_t limit) {
  VerifiedRoot& root = temp_root;
  if (!OpenVerifiedRoot(temp_base, root)) return false;
  SubfolderEntry entries[kSubfolderListCapacity];
  const uint16_t count = ListSubfolders(entries, kSubfolderListCapacity, root.levels[2].get(), folder);
  if (count <= limit) {
    LogInfo("Number of files found for [%ls]: %u / %u. Not necessary to delete some files.\n", folder,
            static_cast<unsigned>(count), static_cast<unsigned>(limit));
    return true;
  }
  LogInfo("Number of files found for [%ls]: %u / %u. Deleting oldest files:\n", folder, static_cast<unsigned>(count),
          static_cast<unsigned>(limit));
  std::sort(entries, entries + count, [](const SubfolderEntry& a, const SubfolderEntry& b) {
    return a.last_write_time > b.last_write_time;  // newest first
  });
  // Through handles opened relative to the held root: a run folder goes only when the library made
  // it (its marker, seen through the handle that removes it), nothing below a link is touched, and
  // a read-only entry stays: the trim does not override what the system refuses to delete.
  safefiles::TreeRemoval removal;
  removal.max_depth = kRemovalDepthLimit;
  removal.read_only_too = false;
  removal.admit = HoldsRunMarker;
  const std::wstring root_final(root.final_path);
  for (uint16_t i = limit; i < count; ++i) {
    if (safefiles::RemoveTreeIn(root.levels[2].get(), root_final, entries[i].name, removal)) {
      LogInfo("Folder deleted: [%ls]\n", entries[i].path);
    }
  }
  return true;
}

namespace {

// Creates the run's folder, named by `time_code`, relative to the held root and holds it; one that
// already exists must be a plain folder there. False for a link, a folder that is not itself, or
// one that cannot be made: the run's files are made nowhere else.
bool OpenRunFolder(const char* time_code) {
  const HANDLE root = temp_root.levels[2].get();
  wchar_t name[kNarrowTextCapacity] = {};
  if (MultiByteToWideChar(CP_ACP, 0, time_code, -1, name, kNarrowTextCapacity) <= 1) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // Made new here, it gets the marker that makes it the library's for a later run's trim; one that
  // was there already is used as before, and stays unmarked.
  run_folder.reset(nofollow::OpenRelative(root, name, kRunFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nofollow::kRelativeCreate, nofollow::kFolderEntry));
  const bool made = run_folder.get() != INVALID_HANDLE_VALUE;
  if (made && !nofollow::IsEntryItself(run_folder.get(), root, name, true)) run_folder.reset();
  if (!made) run_folder.reset(nofollow::OpenFolderIn(root, name, true));
  if (run_folder.get() == INVALID_HANDLE_VALUE) return false;
  if (made) {
    const UniqueFile marker(nofollow::OpenFileIn(run_folder.get(), kRunFolderMarkerName, GENERIC_WRITE, 0,
                                                 nofollow::Disposition::kCreateNew));
    if (marker.get() == INVALID_HANDLE_VALUE) {
      LogWarning("Failed to mark the run's temp folder as the library's ( code %u ): a later run will not trim it.\n",
                 static_cast<unsigned>(GetLastError()));
    }
  }
  return true;
}

// The first look, with its buffers, in a frame of its own: every later call, the crash path's among
// them, then costs the stack no more than the cached answer.
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
void FindTempFolder() {
  wchar_t base[kTempFolderCapacity] = {};
  if (!GetTempBase(base, kTempFolderCapacity)) {
    // No base at all rather than a cut or empty one, which would name a folder at a drive's root.
    temp_folder_unavailable = true;
    return;
  }
  JoinPath(temp_folder, kTempFolderCapacity, base, kCompanyFolderName);
  wchar_t parent[kTempFolderCapacity] = {};
  CopyText(parent, kTempFolderCapacity, temp_folder);
  JoinPath(temp_folder, kTempFolderCapacity, parent, kProjectName);
  if (!TrimOldTempFolders(base, temp_folder, kTempFoldersKept) || !OpenRunFolder(GetTimeCode())) {
    LogWarning("The temp folder [%ls] is a link or cannot be verified ( code %u ): the run has no temp folder.\n",
               temp_folder, static_cast<unsigned>(GetLastError()));
    temp_folder[0] = L'\0';
    temp_folder_unavailable = true;
    return;
  }
  CopyText(parent, kTempFolderCapacity, temp_folder);
  JoinPath(temp_folder, kTempFolderCapacity, parent, GetTimeCode());
  // The reporter is told where the held folder really lies, when that fits its buffer.
  wchar_t final_path[kFinalPathCapacity];
  if (nofollow::FinalPathOf(run_folder.get(), final_path, kFinalPathCapacity) && wcslen(final_path) < kTempFolderCapacity) {
    CopyText(temp_folder, kTempFolderCapacity, final_path);
  }
}

}  // namespace

const wchar_t* GetTempFolder() {
  if (temp_folder[0] == L'\0' && !temp_folder_unavailable) FindTempFolder();
  return temp_folder;
}

const wchar_t* GetDataFilePath() {
  if (data_file_path[0] == L'\0' && GetTempFolder()[0] != L'\0') {
    JoinPath(data_file_path, kPathCapacity, GetTempFolder(), kDataFileName);
  }
  return data_file_path;
}

bool BuildTempFilePath(wchar_t* buffer, size_t capacity, const char* name) {
  if (buffer == nullptr || capacity == 0) return false;
  if (GetTempFolder()[0] == L'\0') {
    buffer[0] = L'\0';
    return false;
  }
  return JoinPath(buffer, capacity, GetTempFolder(), name != nullptr ? name : "");
}

HANDLE OpenTempFile(const char* name, DWORD access, DWORD share) {
  if (name == nullptr || GetTempFolder()[0] == L'\0' || run_folder.get() == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  wchar_t wide[kNarrowTextCapacity] = {};
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, kNarrowTextCapacity) <= 1) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return nofollow::OpenFileIn(run_folder.get(), wide, access, share, nofollow::Disposition::kTruncate);
}
