// Keeps a crash report folder from growing without end: only the newest reports stay.
//
// Only the reporter's own report folders count (IsReportFolderName, report_folder.h). Anything else
// ("fulldump", "uploaded", stray files) is never touched.
// Nothing is followed out of the folder: the folder is verified from its drive down and held, and
// its entries are listed and removed through handles below it; a link or junction is removed as a
// link, never through (where the system would follow it anyway, it is left and the failure logged).
#pragma once

#include <cstddef>
#include <string>

// Number of newest reports kept in each report folder.
constexpr size_t kReportsKept = 30;

// Removes the oldest report folders of `folder` (by last write time, newest kept) beyond the newest
// `keep`; `current` (the report just written) always counts among the kept. Each removal and each
// failure is logged. Returns the number of reports removed.
size_t PruneReports(const std::wstring& folder, size_t keep, const std::wstring& current);
