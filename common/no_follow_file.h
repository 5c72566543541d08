// Opening files and folders in places that an unelevated process can write (the temp folders, the
// local application data, the working directory) without being steered by a link planted there.
//
// A final component that is a reparse point (symbolic link, junction, mount point), or a file with
// more than one hard link, is refused: the open fails with kLinkRefusedError and nothing was
// written, truncated or created through it. Folders on the way to the final component are followed,
// as the system follows them; callers that must also trust those verify them component by
// component (safe_files.h's OpenVerifiedFolder).
//
// On Windows the check rests on FILE_FLAG_OPEN_REPARSE_POINT (the link itself is opened and seen as
// one). Wine follows a file link even with that flag and shows no reparse attribute on it, so the
// final path of the opened handle is compared with the final path of its parent folder joined with
// the requested name as well: a followed link shows as a different final path.
#pragma once

#include <windows.h>

namespace nofollow {

// The last error of a refused open: "The file cannot be accessed by the system."
constexpr DWORD kLinkRefusedError = ERROR_CANT_ACCESS_FILE;

enum class Disposition {
  kOpenExisting,  // the file must exist
  kOpenAlways,    // opened if it exists, else created new
  kTruncate,      // opened if it exists, else created new; emptied only once it has been verified
  kCreateNew,     // created new; an existing name, a link or a dangling link among them, fails
};

// A verified file handle, or INVALID_HANDLE_VALUE with the thread's last error set (the open's own
// error, or kLinkRefusedError). `flags` are CreateFileW's attributes and flags.
HANDLE OpenFileNoFollow(const wchar_t* path, DWORD access, DWORD share, Disposition disposition,
                        DWORD flags = FILE_ATTRIBUTE_NORMAL);

// The normalised final path of an open handle, without the "\\?\" prefix, in `buffer` of
// `capacity` characters; false (last error set) when it does not fit or cannot be read. A path past
// MAX_PATH, which Wine's GetFinalPathNameByHandleW cannot give, is read through ntdll instead.
bool FinalPathOf(HANDLE handle, wchar_t* buffer, DWORD capacity);

// ---- Relative to a held folder ----------------------------------------------------------------
// A held folder handle is where a name is looked up, never a path text: a folder above it that is
// renamed or swapped for a link after it was opened changes nothing. Nothing here uses the heap
// (but a check made while eight others run at once) nor a large frame, so that the crash path may
// use it.

// NtCreateFile's dispositions and the kind of entry asked for.
constexpr unsigned long kRelativeOpen = 0x00000001;    // FILE_OPEN
constexpr unsigned long kRelativeCreate = 0x00000002;  // FILE_CREATE
constexpr unsigned long kAnyEntry = 0;
constexpr unsigned long kFolderEntry = 0x00000001;     // FILE_DIRECTORY_FILE
constexpr unsigned long kFileEntry = 0x00000040;       // FILE_NON_DIRECTORY_FILE

// Opens (or creates) the entry `name`, one component, relative to the open folder `folder`, with
// the reparse point itself opened should the name be one. INVALID_HANDLE_VALUE with the last error
// set (ERROR_INVALID_NAME for an empty name, "." or "..", or one with a separator).
HANDLE OpenRelative(HANDLE folder, const wchar_t* name, DWORD access, DWORD share, unsigned long disposition,
                    unsigned long kind, DWORD attributes = FILE_ATTRIBUTE_NORMAL);

// True when `handle`, opened as `name` in the open folder `folder`, is that entry itself: no
// reparse point, a folder or a file with one link as `want_folder` says, and its final path the
// folder's own joined with `name` (Wine follows a link even when asked not to: it shows there).
// The last error is kLinkRefusedError otherwise.
bool IsEntryItself(HANDLE handle, HANDLE folder, const wchar_t* name, bool want_folder);

// OpenFileNoFollow relative to the open folder `folder`: the file `name` in it, verified as itself.
HANDLE OpenFileIn(HANDLE folder, const wchar_t* name, DWORD access, DWORD share, Disposition disposition,
                  DWORD attributes = FILE_ATTRIBUTE_NORMAL);

// The subfolder `name` of the open folder `parent`, created first when `create` and missing,
// verified as itself and held (listing, adding files and folders, reading attributes) with
// FILE_SHARE_READ | FILE_SHARE_WRITE only, so that it cannot be renamed or replaced while held.
// INVALID_HANDLE_VALUE with the last error set (kLinkRefusedError for a link or a file).
HANDLE OpenFolderIn(HANDLE parent, const wchar_t* name, bool create);

// True when `path` is `folder` itself or lies below it, compared case-insensitively by whole
// components (so "C:\ab" is not inside "C:\a").
bool IsSameOrInsideFolder(const wchar_t* path, const wchar_t* folder);

}  // namespace nofollow
