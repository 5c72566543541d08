// Where the elevated reporter reads and writes: only folders it verified and holds, files created new
// inside them, and crash files copied from a handle that it checked.
//
// A folder is verified component by component from its drive (or share) down: each component is
// opened relative to the one above it without following a reparse point, must be a plain folder,
// and must be the entry of that name in the folder above (a link that the system followed anyway
// shows as another final path). The last one is held open without delete sharing, so that it
// cannot be renamed or replaced while it is held, and every file or folder made in it is created
// relative to that handle: a name swapped for a link after the check leads nowhere.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace safefiles {

// A verified folder, held open. Move-only; closes its handle when it goes out of scope.
class Folder {
 public:
  Folder() = default;
  ~Folder() { Close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  const std::wstring& path() const { return path_; }              // the full path it was opened by
  const std::wstring& final_path() const { return final_path_; }  // where it really lies
  void Close();

 private:
  friend bool OpenVerifiedFolder(const std::wstring&, bool, Folder*);
  friend bool CreateNewFolder(const Folder&, const std::wstring&, Folder*);
  friend bool OpenSubfolder(const Folder&, const std::wstring&, DWORD, Folder*);
  friend bool MoveFolder(Folder*, const Folder&, const std::wstring&, const Folder&, const std::wstring&);
  friend bool AdoptFolder(HANDLE, const std::wstring&, Folder*);
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
  std::wstring final_path_;
};

// Opens the folder `path` verified from its drive down; with `create`, missing components are
// created (each new one verified the same way). False with the last error set: the open's own error
// (ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY for a file in the way...) or nofollow::kLinkRefusedError
// for a link on the way.
bool OpenVerifiedFolder(const std::wstring& path, bool create, Folder* folder);

// Creates the subfolder `name` of `parent` new (an existing name, a link among them, fails with
// ERROR_ALREADY_EXISTS) and holds it, with the right to delete it (DeleteByHandle).
bool CreateNewFolder(const Folder& parent, const std::wstring& name, Folder* folder);

// Takes `handle`, a folder held and verified by another process of this program that handed it over
// (inherited), as `folder`, known by `path`; its final path is read from the handle. False with the
// last error set when the handle is no folder; the handle is then closed.
bool AdoptFolder(HANDLE handle, const std::wstring& path, Folder* folder);

// Opens the existing subfolder `name` of `parent`, verified as itself, with `extra_access` (DELETE
// to remove it). False with the last error set (kLinkRefusedError for a link).
bool OpenSubfolder(const Folder& parent, const std::wstring& name, DWORD extra_access, Folder* folder);

// Creates the file `name` new in `folder`, relative to its handle; an existing name of any kind
// fails (ERROR_FILE_EXISTS). INVALID_HANDLE_VALUE with the last error set otherwise. The handle
// has DELETE besides `access`, so that a failed file can be removed through it.
HANDLE CreateNewFile(const Folder& folder, const std::wstring& name, DWORD access,
                     DWORD attributes = FILE_ATTRIBUTE_NORMAL);

// Opens the existing file `name` of `folder`, relative to its handle, only when it is a regular file
// with one link, no reparse point, and the entry itself. INVALID_HANDLE_VALUE with the last error
// set otherwise: the open's own error, or kLinkRefusedError for a link or a second hard link
// (ERROR_ACCESS_DENIED for a folder).
HANDLE OpenFileIn(const Folder& folder, const std::wstring& name, DWORD access, DWORD share);

// Whether the entry `name` of `parent` is still the held `folder` itself (the same file), opened
// without following. False with the last error set (kLinkRefusedError when another entry is there).
bool IsStillEntry(const Folder& parent, const std::wstring& name, const Folder& folder);

// Renames the open file or folder `entry` (opened with DELETE) to `new_name` (one component) in `to`,
// relative to the folder's handle, never by a path: the name it ends under is in that folder
// whatever its path now leads to. An existing entry is replaced only when `replace`; a collision
// fails with ERROR_ALREADY_EXISTS, anything else with the system's own error for it.
bool RenameByHandle(HANDLE entry, const Folder& to, const std::wstring& new_name, bool replace);

// Renames the held `folder` (opened with DELETE), the entry `name` of `from`, to `new_name` in `to`,
// relative to the handles; never replaces an existing entry (ERROR_ALREADY_EXISTS). First checks that
// `name` is still the folder: held without delete sharing, Windows lets nobody rename it meanwhile,
// while under Wine a Unix process can, and Wine renames by the name the folder was opened under.
// On success `folder` keeps its handle and tells its new paths. False with the last error set.
bool MoveFolder(Folder* folder, const Folder& from, const std::wstring& name, const Folder& to,
                const std::wstring& new_name);

// Marks the file or empty folder of `handle` (opened with DELETE) for deletion; it goes when its
// last handle closes. False with the last error set.
bool DeleteByHandle(HANDLE handle);

// Why a crash file was not taken; texts of the manifest's "refusal" field.
constexpr char kRefusedOutsideTemp[] = "it does not lie inside the crash's temp folder";
constexpr char kRefusedLink[] = "it is a link or reparse point";
constexpr char kRefusedHardLinks[] = "it has more than one hard link";
constexpr char kRefusedNotAFile[] = "it is not a regular file";
constexpr char kRefusedTempUnverified[] = "the crash's temp folder could not be verified";
constexpr char kRefusedNoFinalPath[] = "its final path could not be read";

// A crash file opened for copying, or why not.
struct SourceFile {
  HANDLE handle = INVALID_HANDLE_VALUE;  // owned by the caller when valid
  DWORD error = 0;                       // the open's error when it failed
  const char* refusal = nullptr;         // set when it opened but is not taken
};

// Opens `path` (with DELETE too when `with_delete`) without following a reparse point and takes it
// only when it is a regular file with one link whose final path lies inside `temp`. Nothing is done
// to a refused file beyond opening and closing it.
SourceFile OpenCrashFile(const std::wstring& path, const Folder& temp, bool with_delete);

// Copies everything from the current position of `from` to `to`, at most `limit` bytes: a source
// with more fails with ERROR_FILE_TOO_LARGE once the limit is passed. False with the last error set.
bool CopyContents(HANDLE from, HANDLE to, uint64_t* copied, uint64_t limit = UINT64_MAX);

// One entry of a folder listing read through its handle.
struct Entry {
  std::wstring name;
  DWORD attributes = 0;
  uint64_t last_write = 0;  // FILETIME ticks
};

// Lists `folder` through its handle ("." and ".." left out). False with the last error set.
bool ListFolder(const Folder& folder, std::vector<Entry>* entries);

// How deep RemoveTree goes: a folder nested this deep below the removed entry is left whole
// (false, ERROR_FILENAME_EXCED_RANGE).
constexpr size_t kMaxRemovedDepth = 256;

// How a tree is removed.
struct TreeRemoval {
  size_t max_depth = kMaxRemovedDepth;  // a folder this deep below the top is left whole, with what it holds
  bool read_only_too = true;            // read-only entries go too; else they stay (ERROR_ACCESS_DENIED)
  // When set, the top must be a plain folder (no link) that this accepts, asked through the handle
  // that removes it; otherwise nothing is removed (false, kLinkRefusedError), nor is a top that is gone.
  bool (*admit)(HANDLE folder) = nullptr;
};

// Removes the entry `name` of the folder held by `parent` (whose final path is `parent_final`) and
// everything below it, by handle, never following: a link that the system opens as itself is
// removed as a link; one that it would follow is left (false, kLinkRefusedError) with its target
// untouched. False when anything stayed. It runs without recursion: its stack and the handles it
// holds are bounded by `how.max_depth` whatever the tree.
bool RemoveTreeIn(HANDLE parent, const std::wstring& parent_final, const std::wstring& name, const TreeRemoval& how);

// RemoveTreeIn below the held `parent`, read-only entries removed too, kMaxRemovedDepth deep.
bool RemoveTree(const Folder& parent, const std::wstring& name);

}  // namespace safefiles
