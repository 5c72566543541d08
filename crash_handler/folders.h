// The library's path texts and folder trees: the crash report folder under the local
// application-data folder, a temp folder per run (named by the time code) whose older siblings are
// trimmed, the reporter's path beside the executable, the executable's name and the shared mutex name.
//
// Every text is computed on its first request and kept for the process lifetime; texts too long
// for their buffers are cut silently. Folder creation failures are not reported.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "report_tree.h"

constexpr size_t kPathCapacity = 260;        // wide path buffers, terminator included
constexpr size_t kTempFolderCapacity = 261;  // the temp folder's buffer
constexpr size_t kNarrowTextCapacity = 260;  // narrow buffers

constexpr uint16_t kTempFoldersKept = 15;
constexpr uint16_t kSubfolderListCapacity = 32;

const wchar_t* GetExecutableFolder();        // drive, "\", directory (which begins and ends with "\")
const wchar_t* GetCrashHandlerAppPath();     // executable folder + "bootstrappercrashhandler.exe"
const wchar_t* GetFirstPartyLauncherPath();  // executable folder + "\"
const char* GetExecutableName();             // file name with extension
const char* GetTimeCode();                   // "YYYYMMDD-HHMMSSmmm", unique among the user's live processes
const char* GetSharedMutexName();            // "namedMutex-" + time code
const wchar_t* GetCrashReportFolder();       // ...\Korvalis\bootstrapper\crash_reports, created; empty without a base
const wchar_t* GetTempFolder();              // temp\Korvalis\bootstrapper\<time code>, created after trimming
const wchar_t* GetDataFilePath();            // temp folder + "datafile.json"
// A temporary-files folder too long for its buffer is taken in its short form, else "Temp" in the
// local application data is the base; when none fits, the temp folder and the data file path are
// empty and nothing is created (never a tree at a drive's root). They are empty as well when a
// folder from the base down to the run's own is a link (or not itself): the run's files are never
// written through one. The run's folder is held open, without delete sharing, for the process lifetime;
// the temp folder's text is then its final path (when that fits), and the run's files are made
// relative to the held folder (OpenTempFile), never by a path.

// Creates the crash report folder's chain and its "fulldump", "uploaded" and
// "uploaded\failed_attempts" subfolders, each level made and opened relative to the held one above
// (from the local application data down), never through a link. Results are ignored.
void CreateCrashReportFolders();

// Removes the oldest subfolders (by last write time) of `folder`, which is `temp_base` +
// "Korvalis\bootstrapper" (both created when missing), so that at most `limit` of the first 32
// listed stay. Folders whose run is still live (its time-code claim is held), and folders without
// the library's marker (kRunFolderMarkerName), are neither counted nor removed; the marker is looked
// for again through the handle that removes the folder. Nothing is listed or
// removed unless each folder from `temp_base` down to `folder` is no reparse point; they are held
// open while the trim lasts, and entries are deleted through handles opened on themselves: a link
// is never followed, and what it leads to is never touched. Unreadable entries are skipped. The
// verified folders stay held for the process lifetime. False, with nothing trimmed, when the
// verification fails.
bool TrimOldTempFolders(const wchar_t* temp_base, const wchar_t* folder, uint16_t limit);

struct SubfolderEntry {
  int64_t last_write_time;  // file-time ticks
  wchar_t path[kPathCapacity];  // `folder` + "\" + name, as logged
  wchar_t name[kPathCapacity];
};

// Lists at most `capacity` subfolders of the open folder `root` (whose path is `folder`) in listing
// order, live runs and folders without the library's marker left out; returns how many were stored.
uint16_t ListSubfolders(SubfolderEntry* entries, uint16_t capacity, HANDLE root, const wchar_t* folder);

// left + "\" + right into `buffer` (cut to `capacity`, always terminated). False when cut.
bool JoinPath(wchar_t* buffer, size_t capacity, const wchar_t* left, const char* right);

// The time code text of `time`: year, month, day, "-", hour, minute, second, millisecond.
void FormatTimeCode(const SYSTEMTIME& time, char* buffer, size_t capacity);

// Takes the first time code from `start` on, a millisecond later each time, that no other live
// process of the user holds, and holds it (a named mutex kept open for the process lifetime).
void ClaimTimeCode(SYSTEMTIME start, char* buffer, size_t capacity);

// The base of the crash report folder: the shell's local application-data folder, or, when the
// shell gave none (null), the user's temporary-files folder (`fallback`, `capacity` characters).
// Null when neither is there: the crash report folder is then empty (logged), never a tree at a root.
const wchar_t* ChooseCrashReportBase(const wchar_t* shell_folder, wchar_t* fallback, size_t capacity);
