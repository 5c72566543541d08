// One crash report: its folder, the dump, the listed crash files and the manifest.
//
// Layout: <folder_crashreport>\<time code>\ for a report with a minidump (or none), and
// <folder_crashreport>\fulldump\<time code>\ for one with a full-memory dump. A second report of the
// same time code gets "-2", "-3"... When that folder cannot be written the report goes to
// <folder_temp>\crash_report, and failing that to <user temp>\bootstrappercrashhandler\<time code>.
#pragma once

#include <windows.h>

#include <string>

#include "command_line.h"
#include "manifest.h"
#include "safe_files.h"

// The subfolder of the crash report folder that takes the reports with a full-memory dump.
constexpr wchar_t kFullDumpFolderName[] = L"fulldump";
// The report folder inside "--folder_temp" when the crash report folder cannot be written.
constexpr wchar_t kTempReportFolderName[] = L"crash_report";
// The evidence file the host leaves in its temp folder on every crash.
constexpr wchar_t kCrashEvidenceName[] = L"~crashed";

struct FolderChoice {
  std::wstring folder;    // the folder to write into; empty when none could be made
  std::wstring intended;  // the first choice
  bool fallback = false;  // `folder` is not the first choice
  safefiles::Folder held;  // `folder`, created new and held: every file of the report is made in it
};

// `time_code` made safe as one folder name (anything but letters, digits, '-' and '_' becomes
// '_'); an empty text gives the current local time in the host's time code form.
std::wstring ReportFolderName(const std::wstring& time_code);

// `zipname` made safe as one file name inside the report folder: no path, no reserved characters
// or device names; the original's own name stands in for an empty or unusable one.
std::wstring SafeFileName(const std::wstring& zipname, const std::wstring& fullpath);

// Creates a fresh, writable report folder named `name`, falling back as the file header says
// (`user_temp` is the last resort's base; empty means the system's temporary-files folder). Each
// base is verified from its drive down (a link on the way refuses it, as an unwritable folder), and
// the report folder is created new in it and held. Each refusal is logged; `folder` stays empty
// when every choice failed.
FolderChoice ChooseReportFolder(const std::wstring& crash_report_folder, const std::wstring& temp_folder,
                                const std::wstring& name, bool full_dump, const std::wstring& user_temp = L"");

// Writes the whole report for the crash the host handed over: reads the data file and the host's
// exception, writes the dump (when allowed), copies the listed files, writes the manifest. Fills
// `report`. A listed file is taken only when it is a regular file with one link that really lies
// inside "--folder_temp"; any other is refused (in the manifest, with the reason) and left alone.
// False only when no folder or no manifest could be written (logged).
bool WriteCrashReport(const ReporterOptions& options, HANDLE host, CrashReport* report);
