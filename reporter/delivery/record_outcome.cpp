#include "delivery/record_outcome.h"

#include "delivery/upload.h"
#include "log/reporter_log.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "report/manifest.h"
#include "report/manifest_file.h"
#include "report/prune.h"
#include "report/report_folder.h"
#include "report_tree.h"

namespace {

// The subfolder `name` of `parent`, made when missing, held and verified as itself.
bool OpenOrMakeSubfolder(const safefiles::Folder& parent, const std::wstring& name, safefiles::Folder* folder) {
  for (int round = 0; round < 2; ++round) {
    if (safefiles::OpenSubfolder(parent, name, 0, folder)) return true;
    if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    if (safefiles::CreateNewFolder(parent, name, folder)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

}  // namespace

// Moves the held report into `target` (uploaded, or failed_attempts below it), under its own name
// or "name-2", "name-3"..., by renaming its handle relative to the held folders. Returns the new
// path, or an empty text when it could not be moved (logged).
std::wstring MoveReport(DeliveryJob* job, bool delivered) {
  // Each folder from the crash report folder down to the target is made when missing and held as a
  // plain folder: a link there would take an elevated reporter's move anywhere.
  safefiles::Folder uploaded;
  safefiles::Folder failed;
  if (!OpenOrMakeSubfolder(job->root, kUploadedFolderNameWide, &uploaded) ||
      (!delivered && !OpenOrMakeSubfolder(uploaded, kFailedAttemptsFolderNameWide, &failed))) {
    const DWORD error = GetLastError();
    ReporterLog(L"The folder [%ls] %ls (%lu); the report [%ls] stays.\n",
                pathtext::Join(job->root_path, delivered || !uploaded.valid()
                                                   ? std::wstring(kUploadedFolderNameWide)
                                                   : pathtext::Join(kUploadedFolderNameWide, kFailedAttemptsFolderNameWide))
                    .c_str(),
                error == nofollow::kLinkRefusedError ? L"is a link or no plain folder" : L"cannot be opened", error,
                job->folder.path().c_str());
    return {};
  }
  const safefiles::Folder& target = delivered ? uploaded : failed;
  for (int number = 1; number <= kMaxSameNameFolders; ++number) {
    const std::wstring name = number == 1 ? job->name : job->name + L"-" + std::to_wstring(number);
    if (safefiles::MoveFolder(&job->folder, job->parent(), job->name, target, name)) {
      const std::wstring moved = job->folder.path();
      job->folder.Close();
      PruneReports(target.path(), kReportsKept, moved);
      return moved;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      ReporterLog(L"The report [%ls] could not be moved to [%ls] (%lu)%ls; it stays.\n", job->folder.path().c_str(),
                  pathtext::Join(target.path(), name).c_str(), error,
                  error == nofollow::kLinkRefusedError ? L": its name no longer leads to it" : L"");
      return {};
    }
  }
  ReporterLog(L"Too many reports named [%ls] in [%ls].\n", job->name.c_str(), target.path().c_str());
  return {};
}

// Writes the record into the held report's manifest. A record that cannot be written ends the job:
// it is what keeps a report from being sent twice, and what says where the report stands.
bool SaveRecord(DeliveryJob* job) {
  PutUploadRecord(job->record, &job->manifest);
  if (WriteManifestInFolder(job->folder, JsonDocument(job->manifest), true)) return true;
  ReporterLog(L"The report [%ls] stays where it lies, whole: its record could not be written.\n", job->folder.path().c_str());
  return false;
}

// A report written before reports had ids gets one at its first send, kept from then on.
void EnsureReportId(DeliveryJob* job) {
  if (!job->manifest.TextOf("report_id").empty()) return;
  SetMember(&job->manifest, "report_id", JsonText(NewReportId()));
}

UploadResult RecordOutcome(DeliveryJob* job, UploadResult result, const std::string& reason) {
  job->record.reason = reason;
  job->record.outcome = result == UploadResult::kDelivered ? "delivered"
                        : result == UploadResult::kRejected ? "rejected"
                                                            : "retry_later";
  // A report is moved only once its outcome is in its manifest.
  if (!SaveRecord(job)) return result;
  const bool delivered = result == UploadResult::kDelivered;
  std::wstring target = job->folder.path();
  if (delivered || !job->in_failed_attempts) target = MoveReport(job, delivered);
  ReporterLog(L"The report [%ls] is %hs: %hs%ls%ls.\n", job->name.c_str(), job->record.outcome.c_str(), reason.c_str(),
              target.empty() ? L"" : L"; it is now in ", target.c_str());
  return result;
}
