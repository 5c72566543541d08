/*
 * Lists a report root through its held handle, picks out the entries named like reports, sorts
 * them by age and removes those past the number to keep. A root that cannot be verified or listed
 * ends the run with nothing removed. A failed removal is logged and the loop goes on, so the
 * returned count covers successes only.
 */
#include "report/prune.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "log/reporter_log.h"
#include "path_text.h"
#include "report/report_folder.h"
#include "safe_files.h"

namespace {

struct ReportEntry {
  std::wstring name;
  std::wstring path;
  uint64_t last_write = 0;
  DWORD attributes = 0;
};

}  // namespace

size_t PruneReports(const std::wstring& folder, size_t keep, const std::wstring& current) {
  // The root is verified and held, and listed and emptied through its handle only.
  safefiles::Folder root;
  if (!safefiles::OpenVerifiedFolder(folder, false, &root)) {
    ReporterLog(L"The report folder [%ls] could not be verified (%lu); no old report is removed.\n", folder.c_str(),
                GetLastError());
    return 0;
  }
  std::vector<safefiles::Entry> listed;
  if (!safefiles::ListFolder(root, &listed)) {
    ReporterLog(L"GetFileInformationByHandleEx failed for the report folder [%ls] (%lu).\n", folder.c_str(), GetLastError());
    return 0;
  }
  const std::wstring current_folded = pathtext::FoldedPath(current);
  std::vector<ReportEntry> entries;
  bool current_listed = false;
  for (const safefiles::Entry& found : listed) {
    // Links pass this test too, so one that bears a report's name is counted and cleared like a
    // report; a plain file is skipped whatever its name.
    const bool folder_or_link = (found.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    if (!folder_or_link || !IsReportFolderName(found.name)) continue;
    const std::wstring path = pathtext::Join(folder, found.name);
    if (!current_folded.empty() && pathtext::FoldedPath(path) == current_folded) {
      current_listed = true;
      continue;
    }
    entries.push_back({found.name, path, found.last_write, found.attributes});
  }

  // The current report takes one of the places: with `keep` 30 and the current one listed, 29
  // others stay. With `keep` 0 it still survives, as it never enters `entries`, and the test keeps
  // 0 - 1 from wrapping to a huge size_t.
  const size_t others_kept = current_listed ? (keep > 0 ? keep - 1 : 0) : keep;
  if (entries.size() <= others_kept) return 0;

  // Newest first; equal times by name, which is the time code's own order.
  std::sort(entries.begin(), entries.end(), [](const ReportEntry& a, const ReportEntry& b) {
    return a.last_write != b.last_write ? a.last_write > b.last_write : a.name > b.name;
  });
  size_t removed = 0;
  for (size_t i = others_kept; i < entries.size(); ++i) {
    const ReportEntry& entry = entries[i];
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (safefiles::RemoveTree(root, entry.name)) {
      ++removed;
      ReporterLog(L"Removed the old report [%ls]%ls.\n", entry.path.c_str(), link ? L" (a link)" : L"");
    } else {
      ReporterLog(L"Could not remove the old report [%ls] wholly (%lu).\n", entry.path.c_str(), GetLastError());
    }
  }
  return removed;
}
