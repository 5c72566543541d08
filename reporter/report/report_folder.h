// The report's folder: its name from the crash's time code, and the first place that takes it.
//
// Layout: <folder_crashreport>\<time code>\ for a report with a minidump (or none), and
// <folder_crashreport>\fulldump\<time code>\ for one with a full-memory dump. A second report of the
// same time code gets "-2", "-3"... When that folder cannot be written the report goes to
// <folder_temp>\crash_report, and failing that to <user temp>\bootstrappercrashhandler\<time code>.
#pragma once

#include <string>

#include "safe_files.h"

// Beyond this many reports of one time code something is wrong: a report is not made or moved under
// a name past "-50", and the next choice is taken instead.
constexpr int kMaxSameNameFolders = 50;
// The report folder inside "--folder_temp" when the crash report folder cannot be written.
constexpr wchar_t kTempReportFolderName[] = L"crash_report";

struct FolderChoice {
  std::wstring folder;    // the folder to write into; empty when none could be made
  std::wstring intended;  // the first choice
  bool fallback = false;  // `folder` is not the first choice
  safefiles::Folder held;  // `folder`, created new and held: every file of the report is made in it
};

// Whether `name` is a report folder's name: the time-code form "YYYYMMDD-HHMMSSmmm", optionally
// with "-N". Anything else ("fulldump", "uploaded", stray files) is no report.
bool IsReportFolderName(const std::wstring& name);

// `time_code` made safe as one folder name (anything but letters, digits, '-' and '_' becomes
// '_'); an empty text gives the current local time in the host's time code form.
std::wstring ReportFolderName(const std::wstring& time_code);

// Creates a fresh, writable report folder named `name`, falling back as the file header says
// (`user_temp` is the last resort's base; empty means the system's temporary-files folder). Each
// base is verified from its drive down (a link on the way refuses it, as an unwritable folder), and
// the report folder is created new in it and held. Each refusal is logged; `folder` stays empty
// when every choice failed.
FolderChoice ChooseReportFolder(const std::wstring& crash_report_folder, const std::wstring& temp_folder,
                                const std::wstring& name, bool full_dump, const std::wstring& user_temp = L"");
