#define _CRT_RAND_S
#include "delivery/choose_report.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>

#include "delivery/form_parts.h"
#include "delivery/record_outcome.h"
#include "delivery/upload.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "report/manifest_file.h"
#include "report/report_folder.h"
#include "report_tree.h"

namespace {

constexpr wchar_t kLockSuffix[] = L".sending";
// Another reporter holds the fresh report's lock only briefly (an old-reports pass that finds it
// recorded already and lets it go): waited for this long before the report stays pending.
constexpr DWORD kOwnLockWaitMs = 5000;
// How often that lock is tried meanwhile: short beside the wait, rare enough to cost nothing.
constexpr DWORD kLockPollMs = 50;

LONG nothing_sent_logged = 0;
LONG ignored_url_logged = 0;

// A sampling draw in [0, 1).
double Draw() {
  unsigned int value = 0;
  if (rand_s(&value) != 0) return 0.0;
  return static_cast<double>(value) / 4294967296.0;
}

std::string SixDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Takes the exclusive right to send the report named `name`: a lock file in the held crash report
// folder, created new relative to its handle (never an existing file or link), shared with nobody,
// and marked for deletion at once, so that it goes when its handle closes, the reporter's end
// included, while no other reporter can create it meanwhile.
UniqueFile TakeSendingLock(const safefiles::Folder& root, const std::wstring& name) {
  UniqueFile lock(safefiles::CreateNewFile(root, name + kLockSuffix, GENERIC_WRITE,
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY));
  if (lock && !safefiles::DeleteByHandle(lock.get())) {
    const DWORD error = GetLastError();
    lock.reset();
    SetLastError(error);
  }
  return lock;
}

UniqueFile WaitForSendingLock(const safefiles::Folder& root, const std::wstring& name, DWORD wait_ms) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    UniqueFile lock = TakeSendingLock(root, name);
    if (lock || GetTickCount64() - start >= wait_ms) return lock;
    Sleep(kLockPollMs);
  }
}

// Holds the report `name` of the crash report folder (or of its failed_attempts). False (logged)
// when a folder on the way is a link or no plain folder.
bool PickReport(const std::wstring& root_path, bool in_failed_attempts, const std::wstring& name, DeliveryJob* job) {
  job->root_path = root_path;
  job->name = name;
  job->in_failed_attempts = in_failed_attempts;
  const bool held = safefiles::OpenVerifiedFolder(root_path, false, &job->root) &&
                    (!in_failed_attempts || (safefiles::OpenSubfolder(job->root, kUploadedFolderNameWide, 0, &job->uploaded) &&
                                             safefiles::OpenSubfolder(job->uploaded, kFailedAttemptsFolderNameWide, 0, &job->failed))) &&
                    safefiles::OpenSubfolder(job->parent(), name, DELETE, &job->folder);
  if (!held) {
    ReporterLog(L"The report [%ls] cannot be held as a plain folder (%lu); it is left alone.\n", name.c_str(), GetLastError());
  }
  return held;
}

bool IsRetryable(const UploadRecord& record) {
  const bool decided_to_send = record.decision == "send" || record.decision == "no_settings" ||
                               record.decision == "url_refused" || record.decision == "fields_missing";
  const bool open = record.outcome == "pending" || record.outcome == "retry_later" || record.outcome == "not_sent";
  return decided_to_send && open;
}

// The report folders of `folder`, listed through its held handle; links are no reports.
void ListReports(const safefiles::Folder& folder, bool in_failed_attempts, std::vector<OldReportCandidate>* out) {
  std::vector<safefiles::Entry> entries;
  if (!safefiles::ListFolder(folder, &entries)) return;
  for (const safefiles::Entry& entry : entries) {
    const bool plain_folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (plain_folder && IsReportFolderName(entry.name)) out->push_back({entry.name, in_failed_attempts});
  }
}

}  // namespace

// The endpoint for a report: the settings' url alone. Where a report goes is the studio's to say: a
// data file lies in a folder the player's programs can write, so its "vo_upload_url" is ignored.
UploadEndpoint ChooseEndpoint(const UploadSettings& settings, const JsonValue& manifest) {
  UploadEndpoint endpoint;
  const std::wstring url = settings.url;
  if (!manifest.Member("crash_data").TextOf("vo_upload_url").empty() && InterlockedExchange(&ignored_url_logged, 1) == 0) {
    ReporterLog(L"The data file names a vo_upload_url; it is ignored: only the settings file [%ls] says where reports go.\n",
                UploadSettingsPath().c_str());
  }
  if (url.empty()) {
    endpoint.refusal_decision = "no_settings";
    if (InterlockedExchange(&nothing_sent_logged, 1) == 0) {
      ReporterLog(settings.file_found ? L"The settings file [%ls] names no [upload] url; nothing is sent.\n"
                                      : L"There is no settings file [%ls]; nothing is sent.\n",
                  UploadSettingsPath().c_str());
    }
    return endpoint;
  }
  endpoint.url = CheckUploadUrl(url);
  endpoint.for_log = UrlForLog(url);
  if (!endpoint.url.allowed) {
    endpoint.refusal_decision = "url_refused";
    if (InterlockedExchange(&nothing_sent_logged, 1) == 0) {
      ReporterLog(L"The upload URL %ls from the settings file is refused: %ls; nothing is sent.\n", endpoint.for_log.c_str(),
                  endpoint.url.refusal.c_str());
    }
    return endpoint;
  }
  endpoint.usable = true;
  return endpoint;
}

// The required fields of the settings' server that its [fields] lack, in one text ("a, b").
std::string MissingFieldsText(const UploadSettings& settings) {
  std::string text;
  for (const std::string& name : MissingRequiredFields(settings.server, settings.fields)) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

bool IsDevelopmentBuild(const std::wstring& build) {
  const std::wstring name = pathtext::Lowered(build);
  return name == L"debug" || name == L"development";
}

bool ChooseNewReport(const ReporterOptions& options, const UploadSettings& settings, const CrashReport& report,
                     const PlayerAnswer& player, DeliveryJob* job, UniqueFile* lock) {
  const std::wstring root = options.folder_crashreport;
  const std::wstring name = pathtext::FileName(report.folder);
  job->settings = &settings;
  job->name = name;
  UploadRecord& record = job->record;
  // A report that stays is held only to write its record; one to be sent is held from its crash
  // report folder down, as every report that is sent.
  const bool may_go = options.allow_crash_upload && !report.dump_full && !report.fallback &&
                      pathtext::EqualIgnoringCase(pathtext::Parent(report.folder), root);
  if (may_go ? !PickReport(root, false, name, job) : !safefiles::OpenVerifiedFolder(report.folder, false, &job->folder)) {
    ReporterLog(L"The report [%ls] cannot be held (%lu); it is not sent.\n", report.folder.c_str(), GetLastError());
    return false;
  }
  if (!ReadManifestIn(job->folder, &job->manifest)) {
    ReporterLog(L"The manifest of [%ls] cannot be read back; the report is not sent.\n", report.folder.c_str());
    return false;
  }
  record.build_kind = ToUtf8(options.engine_build);
  record.player = player;
  auto keep = [&](const char* decision, const wchar_t* why) {
    record.decision = decision;
    record.outcome = "not_sent";
    if (SaveRecord(job)) {
      ReporterLog(L"The report [%ls] is not sent: %ls; it stays in [%ls].\n", name.c_str(), why, report.folder.c_str());
    }
    return false;
  };
  if (!options.allow_crash_upload) return keep("no_consent", L"the host does not allow uploads");
  if (report.dump_full) return keep("fulldump", L"a report with a full-memory dump is never sent");
  if (report.fallback || !may_go) return keep("not_in_report_folder", L"it is not in the crash report folder");
  if (player.answer == "dont_send") return keep("player_declined", L"the player chose not to send it");
  if (NamedDumpMissing(job->folder, job->manifest)) {
    return keep("dump_missing", L"its manifest names a minidump that is not there, and a report without it is no report");
  }

  const bool development = IsDevelopmentBuild(options.engine_build);
  const double throttle = development ? options.throttle_dev : options.throttle_prod;
  const double draw = Draw();
  record.throttle = SixDecimals(throttle);
  record.draw = SixDecimals(draw);
  if (!(draw < throttle)) {
    ReporterLog(L"Sampling (%ls, %ls %hs): the draw %hs is not below it.\n", options.engine_build.c_str(),
                development ? L"--throttle_dev" : L"--throttle_prod", record.throttle.c_str(), record.draw.c_str());
    return keep("sampled_out", L"sampled out");
  }
  const UploadEndpoint endpoint = ChooseEndpoint(settings, job->manifest);
  if (!endpoint.usable) {
    record.decision = endpoint.refusal_decision;
    record.outcome = "not_sent";
    SaveRecord(job);
    return false;
  }
  if (!MissingFieldsText(settings).empty()) return keep("fields_missing", L"the settings lack a field its server needs");

  *lock = WaitForSendingLock(job->root, name, kOwnLockWaitMs);
  if (!*lock) {
    ReporterLog(L"The report [%ls] is held by another reporter (%lu); it stays pending.\n", name.c_str(), GetLastError());
    return false;
  }
  // Another reporter may have taken the report in the meantime.
  if (!ReadManifestIn(job->folder, &job->manifest) || ReadUploadRecord(job->manifest).present) {
    ReporterLog(L"The report [%ls] was taken by another reporter meanwhile.\n", name.c_str());
    return false;
  }
  record.decision = "send";
  record.outcome = "pending";
  EnsureReportId(job);
  if (!SaveRecord(job)) return false;
  job->url = endpoint.url;
  job->url_for_log = endpoint.for_log;
  job->deadline_tick = GetTickCount64() + settings.deadline_s * 1000ull;
  return true;
}

bool ListOldReports(const std::wstring& root, safefiles::Folder* held_root,
                    std::vector<OldReportCandidate>* candidates) {
  // Listed through the held folders: a link in place of one hands over nothing.
  if (!safefiles::OpenVerifiedFolder(root, false, held_root)) {
    ReporterLog(L"The crash report folder [%ls] cannot be held as a plain folder (%lu); its reports are left alone.\n",
                root.c_str(), GetLastError());
    return false;
  }
  ListReports(*held_root, false, candidates);
  safefiles::Folder uploaded;
  safefiles::Folder failed;
  if (safefiles::OpenSubfolder(*held_root, kUploadedFolderNameWide, 0, &uploaded) &&
      safefiles::OpenSubfolder(uploaded, kFailedAttemptsFolderNameWide, 0, &failed)) {
    ListReports(failed, true, candidates);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
    ReporterLog(L"The folder [%ls] is a link or no plain folder (%lu); its reports are left alone.\n",
                pathtext::Join(pathtext::Join(root, kUploadedFolderNameWide), kFailedAttemptsFolderNameWide).c_str(),
                GetLastError());
  }
  // Oldest first: names are time codes.
  std::stable_sort(candidates->begin(), candidates->end(),
                   [](const OldReportCandidate& a, const OldReportCandidate& b) { return a.name < b.name; });
  ReporterLog(L"Old reports: %u candidate(s) in [%ls].\n", static_cast<unsigned>(candidates->size()), root.c_str());
  return true;
}

OldReportChoice ChooseOldReport(const std::wstring& root, const safefiles::Folder& held_root,
                                const OldReportCandidate& candidate, const UploadSettings& settings, ULONGLONG deadline,
                                DeliveryJob* job, UniqueFile* lock) {
  *lock = TakeSendingLock(held_root, candidate.name);
  if (!*lock) return OldReportChoice::kLeft;  // another reporter is on it
  job->settings = &settings;
  // Held and read under the lock: a report moved or finished by another reporter meanwhile is seen as such.
  if (!PickReport(root, candidate.in_failed_attempts, candidate.name, job)) return OldReportChoice::kLeft;
  if (!ReadManifestIn(job->folder, &job->manifest)) {
    ReporterLog(L"The old report [%ls] has no manifest that can be read (%lu); it is left where it is.\n",
                candidate.name.c_str(), GetLastError());
    return OldReportChoice::kLeft;
  }
  job->record = ReadUploadRecord(job->manifest);
  if (job->record.outcome == "delivered") {
    // Delivered by a reporter that ended before it could move the report.
    MoveReport(job, true);
    return OldReportChoice::kLeft;
  }
  if (!IsRetryable(job->record)) return OldReportChoice::kLeft;
  if (NamedDumpMissing(job->folder, job->manifest)) {
    job->record.decision = "dump_missing";
    job->record.outcome = "not_sent";
    if (!SaveRecord(job)) return OldReportChoice::kLeft;
    ReporterLog(L"The old report [%ls] is not sent: its manifest names a minidump that is not there.\n",
                candidate.name.c_str());
    return OldReportChoice::kLeft;
  }
  if (job->record.next_attempt_ticks > UtcNowTicks()) {
    ReporterLog(L"The old report [%ls] waits until %hs.\n", candidate.name.c_str(),
                UtcText(job->record.next_attempt_ticks).c_str());
    return OldReportChoice::kLeft;
  }
  const UploadEndpoint endpoint = ChooseEndpoint(settings, job->manifest);
  if (!endpoint.usable) return OldReportChoice::kNoEndpoint;
  ReporterLog(L"Sending the old report [%ls] again.\n", job->folder.path().c_str());
  job->record.decision = "send";
  job->record.outcome = "pending";
  EnsureReportId(job);
  if (!SaveRecord(job)) return OldReportChoice::kLeft;
  job->url = endpoint.url;
  job->url_for_log = endpoint.for_log;
  job->deadline_tick = deadline;
  return OldReportChoice::kToSend;
}
