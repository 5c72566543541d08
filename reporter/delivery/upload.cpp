#define _CRT_RAND_S
#include "delivery/upload.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <new>

#include "delivery/form_parts.h"
#include "delivery/server_answer.h"
#include "delivery/upload_body.h"
#include "json/json_writer.h"
#include "log/reporter_log.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "report/prune.h"
#include "report/report_folder.h"
#include "report_tree.h"
#include "unique_handle.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr wchar_t kLockSuffix[] = L".sending";
// A moved endpoint is tried again no sooner than this: its settings must change first.
constexpr uint64_t kMovedRetryS = 3600;

std::string RandomHex(size_t digits) {
  std::string text;
  while (text.size() < digits) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) value = static_cast<unsigned int>(GetTickCount64() * 2654435761u + text.size());
    char part[16];
    std::snprintf(part, sizeof part, "%08x", value);
    text += part;
  }
  return text.substr(0, digits);
}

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

// Everything the sending of one report needs. The report is held, verified, from its pick to its
// move: every file of it is opened relative to `folder`, and the move renames that very folder.
struct Job {
  std::wstring root_path;       // the crash report folder
  safefiles::Folder root;       // held
  safefiles::Folder uploaded;   // held when the report lies in failed_attempts
  safefiles::Folder failed;     // the same
  safefiles::Folder folder;     // the report, held with DELETE and without delete sharing
  std::wstring name;            // its name in its parent
  bool in_failed_attempts = false;
  JsonValue manifest;
  UploadRecord record;
  UploadUrl url;
  std::wstring url_for_log;
  const UploadSettings* settings = nullptr;
  ULONGLONG deadline_tick = 0;

  const safefiles::Folder& parent() const { return in_failed_attempts ? failed : root; }
};

// Holds the report `name` of the crash report folder (or of its failed_attempts). False (logged)
// when a folder on the way is a link or no plain folder.
bool PickReport(const std::wstring& root_path, bool in_failed_attempts, const std::wstring& name, Job* job) {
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

// Moves the held report into `target` (uploaded, or failed_attempts below it), under its own name
// or "name-2", "name-3"..., by renaming its handle relative to the held folders. Returns the new
// path, or an empty text when it could not be moved (logged).
std::wstring MoveReport(Job* job, bool delivered) {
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
bool SaveRecord(Job* job) {
  PutUploadRecord(job->record, &job->manifest);
  if (WriteManifestInFolder(job->folder, JsonDocument(job->manifest), true)) return true;
  ReporterLog(L"The report [%ls] stays where it lies, whole: its record could not be written.\n", job->folder.path().c_str());
  return false;
}

// A report written before reports had ids gets one at its first send, kept from then on.
void EnsureReportId(Job* job) {
  if (!job->manifest.TextOf("report_id").empty()) return;
  SetMember(&job->manifest, "report_id", JsonText(NewReportId()));
}

UploadResult RecordOutcome(Job* job, UploadResult result, const std::string& reason) {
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

// The body of the report (or its minidump alone), its plain size held to max_bytes before anything
// is read. The report's files are open only while it is made. `lacks_dump`: the manifest names a
// minidump that could not be opened; then nothing is read. The fields the form leaves out go into
// the job's record, written with its next save.
BodyBuild MakeBody(Job* job, bool minidump_only, UploadBody* body, bool* lacks_dump) {
  try {
    ReportForm form = ReportParts(job->folder, job->manifest, job->settings->fields, minidump_only,
                                  job->settings->server, SendsSentryEventId(job->settings->server, job->url.path));
    SetFieldsLeftOut(form.left_out, &job->record);
    *lacks_dump = FormLacksNamedDump(form, job->manifest);
    if (*lacks_dump) {
      BodyBuild build;
      build.reason = "the minidump its manifest names could not be read";
      return build;
    }
    return BuildUploadBody(std::move(form), job->settings->gzip, job->settings->max_bytes, RandomHex(32), body);
  } catch (const std::bad_alloc&) {
    BodyBuild build;
    build.reason = "memory ran out while the report's form was read";
    return build;
  }
}

// Sends the report of `job` until it is delivered, refused, or the deadline ends.
UploadResult SendReport(Job* job) {
  bool minidump_only = false;
  UploadBody body;
  HttpPost post;
  // A body made while it is sent keeps the report's files open: they are closed before the report
  // is moved (Windows renames no folder with a file open inside).
  auto finish = [&](UploadResult result, const std::string& reason) {
    body = UploadBody();
    post = HttpPost();
    return RecordOutcome(job, result, reason);
  };
  // A minidump gone since the decision: never sent half.
  bool lacks_dump = false;
  auto dump_gone = [&]() {
    job->record.decision = "dump_missing";
    return finish(UploadResult::kRejected, "the minidump its manifest names could not be read; nothing was sent");
  };
  BodyBuild build = MakeBody(job, false, &body, &lacks_dump);
  if (lacks_dump) return dump_gone();
  if (build.outcome == BodyOutcome::kTooLarge) {
    ReporterLog(L"The report [%ls] is %llu bytes, beyond max_bytes %llu; sending the minidump alone.\n", job->name.c_str(),
                static_cast<unsigned long long>(build.plain_size), static_cast<unsigned long long>(job->settings->max_bytes));
    minidump_only = true;
    build = MakeBody(job, true, &body, &lacks_dump);
    if (lacks_dump) return dump_gone();
    if (build.outcome == BodyOutcome::kTooLarge) {
      return finish(UploadResult::kRejected, "the minidump alone is beyond max_bytes");
    }
  }
  if (build.outcome != BodyOutcome::kBuilt) return finish(UploadResult::kRetryLater, build.reason);
  bool shrunk_once = false;
  // The minidump alone from the next attempt on; false, with the job's `*result`, when it ends instead.
  auto shrink = [&](UploadResult* result) {
    shrunk_once = true;
    minidump_only = true;
    body = UploadBody();
    build = MakeBody(job, true, &body, &lacks_dump);
    if (lacks_dump) {
      *result = dump_gone();
    } else if (build.outcome == BodyOutcome::kTooLarge) {
      *result = finish(UploadResult::kRejected, "the minidump alone is beyond max_bytes");
    } else if (build.outcome != BodyOutcome::kBuilt) {
      *result = finish(UploadResult::kRetryLater, build.reason);
    } else if (!SaveRecord(job)) {
      *result = UploadResult::kRetryLater;
    } else {
      return true;
    }
    return false;
  };
  for (size_t attempt_number = 0;; ++attempt_number) {
    const ULONGLONG now = GetTickCount64();
    // The first attempt always goes; an attempt never outlives the deadline.
    const ULONGLONG left = job->deadline_tick > now ? job->deadline_tick - now : 0;
    if (attempt_number > 0 && left == 0) return finish(UploadResult::kRetryLater, "the deadline ended");
    post = HttpPost();
    post.https = job->url.https;
    post.host = job->url.host;
    post.port = job->url.port;
    post.path = job->url.path;
    post.headers = body.headers;
    post.body = body.bytes;
    post.source = body.source;
    post.timeout_ms = static_cast<uint32_t>(std::min<ULONGLONG>(job->settings->timeout_s * 1000ull,
                                                                std::max<ULONGLONG>(left, 1000)));
    const uint64_t sent_bytes = body.size;
    ReporterLog(L"Sending the report [%ls] to %ls: %llu bytes%ls%ls (attempt %u).\n", job->name.c_str(),
                job->url_for_log.c_str(), static_cast<unsigned long long>(sent_bytes),
                job->settings->gzip ? L", gzip" : L"", minidump_only ? L", the minidump alone" : L"",
                static_cast<unsigned>(attempt_number + 1));
    const HttpAnswer answer = SendHttpPost(post);

    UploadAttempt attempt;
    attempt.time = UtcText(UtcNowTicks());
    attempt.answered = answer.answered;
    attempt.status = answer.status;
    attempt.error = answer.error;
    attempt.timed_out = answer.timed_out;
    attempt.bytes = sent_bytes;
    attempt.gzip = job->settings->gzip;
    attempt.minidump_only = minidump_only;
    if (answer.answered && answer.status >= 300 && answer.status <= 399) attempt.location = LocationSchemeAndHost(answer.location);
    job->record.attempts.push_back(attempt);
    job->record.next_attempt_ticks = 0;

    if (answer.body_failed) {
      ReporterLog(L"The body of the report [%ls] could not be made again as declared (%lu).\n", job->name.c_str(), answer.error);
      return finish(UploadResult::kRetryLater, "the report's files changed while it was sent");
    }
    const AnswerVerdict verdict = JudgeAnswer(answer);
    const bool html = answer.answered && answer.status >= 200 && answer.status <= 299 && IsHtmlAnswer(answer);
    if (answer.answered) {
      ReporterLog(L"The crash server answered %lu%ls: %hs.\n", answer.status, html ? L" with an HTML page" : L"",
                  VerdictName(verdict));
    } else {
      ReporterLog(L"The upload failed (%lu%ls).\n", answer.error, answer.timed_out ? L", timed out" : L"");
    }
    switch (verdict) {
      case AnswerVerdict::kDelivered: {
        const AnswerId id = ReportIdFromAnswer(answer.body);
        job->record.server_report_id = id.id;
        return finish(UploadResult::kDelivered,
                      id.understood ? "the crash server took it as " + id.id
                                    : "the crash server took it, with no id: answer not understood: " +
                                          CleanedAnswerText(answer.body));
      }
      case AnswerVerdict::kDiscarded:
        return finish(UploadResult::kRejected, "the crash server discarded it: " + AnswerFirstLine(answer.body));
      case AnswerVerdict::kMoved: {
        // Never followed, never given up: the studio moves its endpoint, a later start sends it there.
        const std::string location = job->record.attempts.back().location;
        job->record.next_attempt_ticks = UtcNowTicks() + kMovedRetryS * kTicksPerSecond;
        return finish(UploadResult::kRetryLater,
                      "the crash server answered " + std::to_string(answer.status) + ", moved " +
                          (location.empty() ? std::string("with no usable Location") : "to " + location) +
                          "; not followed");
      }
      case AnswerVerdict::kTooLarge: {
        if (shrunk_once || minidump_only) {
          return finish(UploadResult::kRejected, "the crash server found even the minidump alone too large");
        }
        UploadResult result = UploadResult::kRetryLater;
        if (!shrink(&result)) return result;
        continue;
      }
      case AnswerVerdict::kRefused: {
        const std::string why = AnswerFirstLine(answer.body);
        return finish(UploadResult::kRejected,
                      "the crash server refused it with " + std::to_string(answer.status) + (why.empty() ? "" : ": " + why));
      }
      case AnswerVerdict::kRetry: break;
    }
    // A server that answered (413, say) before it read a large body and closed: the same body would
    // meet the same end until the deadline.
    if (!minidump_only && sent_bytes > kEarlyCloseShrinkBytes && ClosedEarly(answer)) {
      ReporterLog(L"The connection closed under a body of %llu bytes; sending the minidump alone next.\n",
                  static_cast<unsigned long long>(sent_bytes));
      UploadResult result = UploadResult::kRetryLater;
      if (!shrink(&result)) return result;
      continue;
    }

    const uint64_t wait_s = SecondsBeforeNextAttempt(answer, attempt_number + 1);
    job->record.next_attempt_ticks = UtcNowTicks() + wait_s * kTicksPerSecond;
    const ULONGLONG after_wait = GetTickCount64() + wait_s * 1000;
    if (after_wait >= job->deadline_tick) {
      return finish(UploadResult::kRetryLater,
                    answer.answered ? "the crash server still answered " + std::to_string(answer.status) +
                                          (html ? " with an HTML page" : "") + " at the deadline"
                                    : "the upload still failed with error " + std::to_string(answer.error) + " at the deadline");
    }
    if (!SaveRecord(job)) return UploadResult::kRetryLater;
    Sleep(static_cast<DWORD>(wait_s * 1000));
    // A cut attempt let its streamed body's files go: the next one makes its body again.
    if (answer.timed_out && body.source) {
      post = HttpPost();
      body = UploadBody();
      build = MakeBody(job, minidump_only, &body, &lacks_dump);
      if (lacks_dump) return dump_gone();
      if (build.outcome != BodyOutcome::kBuilt) {
        return finish(UploadResult::kRetryLater,
                      build.reason.empty() ? "the report's body could not be made again after a cut attempt" : build.reason);
      }
    }
  }
}

// SendReport, whose memory ran out anywhere on the way: that job ends as retry_later, never the reporter.
void SendCaught(Job* job) {
  try {
    SendReport(job);
  } catch (const std::bad_alloc&) {
    ReporterLog(L"Memory ran out while the report [%ls] was sent.\n", job->name.c_str());
    try {
      RecordOutcome(job, UploadResult::kRetryLater, "memory ran out while it was sent");
    } catch (const std::bad_alloc&) {
      ReporterLog(L"The report [%ls] stays where it lies: memory ran out again.\n", job->name.c_str());
    }
  }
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

}  // namespace





CrashDelivery::CrashDelivery(const ReporterOptions& options) : options_(options) {
  settings_ = ReadUploadSettings(UploadSettingsPath());
  for (const std::wstring& note : settings_.notes) ReporterLog(L"%ls\n", note.c_str());
  // Checked before any report goes: a report sent without them is refused for good.
  const std::string missing = MissingFieldsText(settings_);
  if (!missing.empty()) {
    ReporterLog(L"The settings name server=%ls, which needs the [fields] %hs; no report is sent until the settings "
                L"give them, and each stays where it is.\n",
                PresetOf(settings_.server).name, missing.c_str());
  }
}

CrashDelivery::~CrashDelivery() { Finish(); }

void CrashDelivery::StartOldReports(bool data_file_says) {
  if (old_reports_ != nullptr || !(options_.allow_old_crashes_reupload || data_file_says || settings_.resend)) return;
  if (!options_.allow_crash_upload) {
    ReporterLog(L"Old reports are not sent: the host does not allow uploads.\n");
    return;
  }
  old_reports_ = CreateThread(nullptr, 0, OldReportsThread, this, 0, nullptr);
  if (old_reports_ == nullptr) ReporterLog(L"CreateThread failed for the old reports (%lu).\n", GetLastError());
}

void CrashDelivery::PrepareForDelivery() {
  if (preparation_ != nullptr || !options_.allow_crash_upload) return;
  // Without the thread the first request loads WinHTTP itself.
  preparation_ = CreateThread(nullptr, 0, PreparationThread, nullptr, 0, nullptr);
}

DWORD WINAPI CrashDelivery::PreparationThread(void*) {
  LoadWinHttp();
  return 0;
}

void CrashDelivery::Finish() {
  for (HANDLE* thread : {&preparation_, &old_reports_}) {
    if (*thread == nullptr) continue;
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    *thread = nullptr;
  }
}

DWORD WINAPI CrashDelivery::OldReportsThread(void* self) {
  static_cast<CrashDelivery*>(self)->SendOldReports();
  return 0;
}

namespace {

constexpr DWORD kOwnLockWaitMs = 5000;
constexpr DWORD kLockPollMs = 50;

LONG nothing_sent_logged = 0;

struct Endpoint {
  bool usable = false;
  std::string refusal_decision;  // "no_settings" or "url_refused" when not usable
  UploadUrl url;
  std::wstring for_log;
};

LONG ignored_url_logged = 0;

// The endpoint for a report: the settings' url alone. Where a report goes is the studio's to say: a
// data file lies in a folder the player's programs can write, so its "vo_upload_url" is ignored.
Endpoint ChooseEndpoint(const UploadSettings& settings, const JsonValue& manifest) {
  Endpoint endpoint;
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

UniqueFile WaitForSendingLock(const safefiles::Folder& root, const std::wstring& name, DWORD wait_ms) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    UniqueFile lock = TakeSendingLock(root, name);
    if (lock || GetTickCount64() - start >= wait_ms) return lock;
    Sleep(kLockPollMs);
  }
}

bool IsRetryable(const UploadRecord& record) {
  const bool decided_to_send = record.decision == "send" || record.decision == "no_settings" ||
                               record.decision == "url_refused" || record.decision == "fields_missing";
  const bool open = record.outcome == "pending" || record.outcome == "retry_later" || record.outcome == "not_sent";
  return decided_to_send && open;
}

struct Candidate {
  std::wstring name;
  bool in_failed_attempts = false;
};

// The report folders of `folder`, listed through its held handle; links are no reports.
void ListReports(const safefiles::Folder& folder, bool in_failed_attempts, std::vector<Candidate>* out) {
  std::vector<safefiles::Entry> entries;
  if (!safefiles::ListFolder(folder, &entries)) return;
  for (const safefiles::Entry& entry : entries) {
    const bool plain_folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (plain_folder && IsReportFolderName(entry.name)) out->push_back({entry.name, in_failed_attempts});
  }
}

}  // namespace

CrashDelivery::Prospect CrashDelivery::ProspectOf(const CrashReport& report) const {
  Prospect prospect;
  if (!options_.allow_crash_upload) {
    prospect.why_not = L"the game does not allow uploads";
  } else if (report.dump_full) {
    prospect.why_not = L"a report with a full-memory dump is never sent";
  } else if (report.fallback || !pathtext::EqualIgnoringCase(pathtext::Parent(report.folder), options_.folder_crashreport)) {
    prospect.why_not = L"it is not in the crash report folder";
  } else {
    // The settings alone say where a report goes: the manifest plays no part in it.
    const Endpoint endpoint = ChooseEndpoint(settings_, JsonValue());
    if (!endpoint.usable) {
      prospect.why_not = endpoint.refusal_decision == "no_settings" ? L"no crash server is set" : L"the crash server's URL is refused";
    } else {
      prospect.to_be_sent = true;
      prospect.destination = endpoint.for_log;
      const double throttle = IsDevelopmentBuild(options_.engine_build) ? options_.throttle_dev : options_.throttle_prod;
      if (throttle < 1) {
        wchar_t share[64];
        swprintf(share, 64, L" if this build's sampling draws it (%.0f %%)", throttle * 100);
        prospect.destination += share;
      }
    }
  }
  return prospect;
}

void CrashDelivery::DeliverNewReport(const CrashReport& report, const PlayerAnswer& player) {
  const std::wstring root = options_.folder_crashreport;
  const std::wstring name = pathtext::FileName(report.folder);
  Job job;
  job.settings = &settings_;
  job.name = name;
  UploadRecord& record = job.record;
  // A report that stays is held only to write its record; one to be sent is held from its crash
  // report folder down, as every report that is sent.
  const bool may_go = options_.allow_crash_upload && !report.dump_full && !report.fallback &&
                      pathtext::EqualIgnoringCase(pathtext::Parent(report.folder), root);
  if (may_go ? !PickReport(root, false, name, &job) : !safefiles::OpenVerifiedFolder(report.folder, false, &job.folder)) {
    ReporterLog(L"The report [%ls] cannot be held (%lu); it is not sent.\n", report.folder.c_str(), GetLastError());
    return;
  }
  if (!ReadManifestIn(job.folder, &job.manifest)) {
    ReporterLog(L"The manifest of [%ls] cannot be read back; the report is not sent.\n", report.folder.c_str());
    return;
  }
  record.build_kind = ToUtf8(options_.engine_build);
  record.player = player;
  auto keep = [&](const char* decision, const wchar_t* why) {
    record.decision = decision;
    record.outcome = "not_sent";
    if (!SaveRecord(&job)) return;
    ReporterLog(L"The report [%ls] is not sent: %ls; it stays in [%ls].\n", name.c_str(), why, report.folder.c_str());
  };
  if (!options_.allow_crash_upload) return keep("no_consent", L"the host does not allow uploads");
  if (report.dump_full) return keep("fulldump", L"a report with a full-memory dump is never sent");
  if (report.fallback || !may_go) return keep("not_in_report_folder", L"it is not in the crash report folder");
  if (player.answer == "dont_send") return keep("player_declined", L"the player chose not to send it");
  if (NamedDumpMissing(job.folder, job.manifest)) {
    return keep("dump_missing", L"its manifest names a minidump that is not there, and a report without it is no report");
  }

  const bool development = IsDevelopmentBuild(options_.engine_build);
  const double throttle = development ? options_.throttle_dev : options_.throttle_prod;
  const double draw = Draw();
  record.throttle = SixDecimals(throttle);
  record.draw = SixDecimals(draw);
  if (!(draw < throttle)) {
    ReporterLog(L"Sampling (%ls, %ls %hs): the draw %hs is not below it.\n", options_.engine_build.c_str(),
                development ? L"--throttle_dev" : L"--throttle_prod", record.throttle.c_str(), record.draw.c_str());
    return keep("sampled_out", L"sampled out");
  }
  const Endpoint endpoint = ChooseEndpoint(settings_, job.manifest);
  if (!endpoint.usable) {
    record.decision = endpoint.refusal_decision;
    record.outcome = "not_sent";
    SaveRecord(&job);
    return;
  }
  if (!MissingFieldsText(settings_).empty()) return keep("fields_missing", L"the settings lack a field its server needs");

  UniqueFile lock = WaitForSendingLock(job.root, name, kOwnLockWaitMs);
  if (!lock) {
    ReporterLog(L"The report [%ls] is held by another reporter (%lu); it stays pending.\n", name.c_str(), GetLastError());
    return;
  }
  // Another reporter may have taken the report in the meantime.
  if (!ReadManifestIn(job.folder, &job.manifest) || ReadUploadRecord(job.manifest).present) {
    ReporterLog(L"The report [%ls] was taken by another reporter meanwhile.\n", name.c_str());
    return;
  }
  record.decision = "send";
  record.outcome = "pending";
  EnsureReportId(&job);
  if (!SaveRecord(&job)) return;
  job.url = endpoint.url;
  job.url_for_log = endpoint.for_log;
  job.deadline_tick = GetTickCount64() + settings_.deadline_s * 1000ull;
  SendCaught(&job);
}

void CrashDelivery::SendOldReports() {
  const std::wstring root = options_.folder_crashreport;
  if (root.empty()) return;
  const ULONGLONG deadline = GetTickCount64() + settings_.deadline_s * 1000ull;
  // Listed through the held folders: a link in place of one hands over nothing.
  safefiles::Folder held_root;
  if (!safefiles::OpenVerifiedFolder(root, false, &held_root)) {
    ReporterLog(L"The crash report folder [%ls] cannot be held as a plain folder (%lu); its reports are left alone.\n",
                root.c_str(), GetLastError());
    return;
  }
  std::vector<Candidate> candidates;
  ListReports(held_root, false, &candidates);
  safefiles::Folder uploaded;
  safefiles::Folder failed;
  if (safefiles::OpenSubfolder(held_root, kUploadedFolderNameWide, 0, &uploaded) &&
      safefiles::OpenSubfolder(uploaded, kFailedAttemptsFolderNameWide, 0, &failed)) {
    ListReports(failed, true, &candidates);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
    ReporterLog(L"The folder [%ls] is a link or no plain folder (%lu); its reports are left alone.\n",
                pathtext::Join(pathtext::Join(root, kUploadedFolderNameWide), kFailedAttemptsFolderNameWide).c_str(),
                GetLastError());
  }
  // Oldest first: names are time codes.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  ReporterLog(L"Old reports: %u candidate(s) in [%ls].\n", static_cast<unsigned>(candidates.size()), root.c_str());
  if (!MissingFieldsText(settings_).empty()) return;  // said at the start
  size_t sent = 0;
  for (const Candidate& candidate : candidates) {
    if (sent >= kOldReportsPerStart || GetTickCount64() >= deadline) break;
    UniqueFile lock = TakeSendingLock(held_root, candidate.name);
    if (!lock) continue;  // another reporter is on it
    Job job;
    job.settings = &settings_;
    // Held and read under the lock: a report moved or finished by another reporter meanwhile is seen as such.
    if (!PickReport(root, candidate.in_failed_attempts, candidate.name, &job)) continue;
    if (!ReadManifestIn(job.folder, &job.manifest)) continue;
    job.record = ReadUploadRecord(job.manifest);
    if (job.record.outcome == "delivered") {
      // Delivered by a reporter that ended before it could move the report.
      MoveReport(&job, true);
      continue;
    }
    if (!IsRetryable(job.record)) continue;
    if (NamedDumpMissing(job.folder, job.manifest)) {
      job.record.decision = "dump_missing";
      job.record.outcome = "not_sent";
      if (!SaveRecord(&job)) continue;
      ReporterLog(L"The old report [%ls] is not sent: its manifest names a minidump that is not there.\n",
                  candidate.name.c_str());
      continue;
    }
    if (job.record.next_attempt_ticks > UtcNowTicks()) {
      ReporterLog(L"The old report [%ls] waits until %hs.\n", candidate.name.c_str(),
                  UtcText(job.record.next_attempt_ticks).c_str());
      continue;
    }
    const Endpoint endpoint = ChooseEndpoint(settings_, job.manifest);
    if (!endpoint.usable) break;
    ReporterLog(L"Sending the old report [%ls] again.\n", job.folder.path().c_str());
    job.record.decision = "send";
    job.record.outcome = "pending";
    EnsureReportId(&job);
    if (!SaveRecord(&job)) continue;
    job.url = endpoint.url;
    job.url_for_log = endpoint.for_log;
    job.deadline_tick = deadline;
    SendCaught(&job);
    ++sent;
  }
}
