#define _CRT_RAND_S
#include "delivery/upload.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>

#include "delivery/form_parts.h"
#include "delivery/gzip_body.h"
#include "delivery/server_answer.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "report/prune.h"
#include "report/report_folder.h"
#include "unique_handle.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int kMaxSameNameFolders = 50;
constexpr wchar_t kLockSuffix[] = L".sending";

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





// Takes the exclusive right to send the report named `name`: a lock file in the crash report folder,
// created new (never an existing file or link), shared with nobody, removed when its handle closes,
// the reporter's end included.
UniqueFile TakeSendingLock(const std::wstring& root, const std::wstring& name) {
  return UniqueFile(CreateFileW(pathtext::Join(root, name + kLockSuffix).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

// Moves the report folder `folder` into `target_base`, under its own name or "name-2", "name-3"...
// Returns the new path, or an empty text when it could not be moved (logged).
std::wstring MoveReport(const std::wstring& root, const std::wstring& folder, const std::wstring& target_base) {
  // Each folder from the crash report folder down to the target is made when missing, then held
  // open (not to be renamed or removed meanwhile) and must be a plain folder: another program could
  // have put a link there to take an elevated reporter's move anywhere.
  std::vector<UniqueFile> held;
  std::wstring path = root;
  for (const std::wstring& part : {std::wstring(kUploadedFolderName), std::wstring(L"failed_attempts")}) {
    path = pathtext::Join(path, part);
    if (path.size() > target_base.size()) break;
    CreateDirectoryW(path.c_str(), nullptr);
    UniqueFile handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!handle || !GetFileInformationByHandle(handle.get(), &information)) {
      ReporterLog(L"The folder [%ls] cannot be opened (%lu); the report [%ls] stays.\n", path.c_str(), GetLastError(),
                  folder.c_str());
      return {};
    }
    // Asked of the handle and, while the handle keeps the name in place, of the name too: Wine tells
    // a link by its name only.
    const DWORD by_name = GetFileAttributesW(path.c_str());
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || by_name == INVALID_FILE_ATTRIBUTES ||
        (by_name & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ReporterLog(L"The folder [%ls] is a link or no folder; the report [%ls] stays.\n", path.c_str(), folder.c_str());
      return {};
    }
    held.push_back(std::move(handle));
    if (pathtext::EqualIgnoringCase(path, target_base)) break;
  }
  const std::wstring name = pathtext::FileName(folder);
  for (int number = 1; number <= kMaxSameNameFolders; ++number) {
    const std::wstring target = pathtext::Join(target_base, number == 1 ? name : name + L"-" + std::to_wstring(number));
    if (MoveFileExW(folder.c_str(), target.c_str(), 0)) {
      PruneReports(target_base, kReportsKept, target);
      return target;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      ReporterLog(L"MoveFileExW failed for the report [%ls] to [%ls] (%lu).\n", folder.c_str(), target.c_str(), error);
      return {};
    }
  }
  ReporterLog(L"Too many reports named [%ls] in [%ls].\n", name.c_str(), target_base.c_str());
  return {};
}


// Everything the sending of one report needs.
struct Job {
  std::wstring root;    // the crash report folder
  std::wstring folder;  // the report
  JsonValue manifest;
  UploadRecord record;
  UploadUrl url;
  std::wstring url_for_log;
  const UploadSettings* settings = nullptr;
  ULONGLONG deadline_tick = 0;
};

void SaveRecord(Job* job) {
  PutUploadRecord(job->record, &job->manifest);
  WriteManifestFile(job->folder, job->manifest);
}

struct Body {
  std::string bytes;
  std::wstring headers;
  uint64_t plain_size = 0;
};

bool MakeBody(const Job& job, bool minidump_only, Body* body) {
  const std::vector<FormPart> parts = ReportParts(job.folder, job.manifest, job.settings->fields, minidump_only,
                                                  job.settings->server);
  MultipartBody multipart = BuildMultipartBody(parts, RandomHex(32));
  body->plain_size = multipart.bytes.size();
  body->headers = L"Content-Type: " + FromUtf8(multipart.content_type) + L"\r\n";
  if (job.settings->gzip) {
    if (!GzipCompress(multipart.bytes, &body->bytes)) return false;
    body->headers += L"Content-Encoding: gzip\r\n";
  } else {
    body->bytes = std::move(multipart.bytes);
  }
  return true;
}

UploadResult Finish(Job* job, UploadResult result, const std::string& reason) {
  job->record.reason = reason;
  job->record.outcome = result == UploadResult::kDelivered ? "delivered"
                        : result == UploadResult::kRejected ? "rejected"
                                                            : "retry_later";
  SaveRecord(job);
  const std::wstring target_base = result == UploadResult::kDelivered ? pathtext::Join(job->root, kUploadedFolderName)
                                                                      : pathtext::Join(job->root, kFailedAttemptsFolderName);
  std::wstring target = job->folder;
  if (!pathtext::EqualIgnoringCase(pathtext::Parent(job->folder), target_base)) target = MoveReport(job->root, job->folder, target_base);
  ReporterLog(L"The report [%ls] is %hs: %hs%ls%ls.\n", pathtext::FileName(job->folder).c_str(), job->record.outcome.c_str(),
              reason.c_str(), target.empty() ? L"" : L"; it is now in ", target.c_str());
  return result;
}

// Sends the report of `job` until it is delivered, refused, or the deadline ends.
UploadResult SendReport(Job* job) {
  bool minidump_only = false;
  Body body;
  if (!MakeBody(*job, false, &body)) return Finish(job, UploadResult::kRetryLater, "the body could not be compressed");
  if (body.bytes.size() > job->settings->max_bytes) {
    ReporterLog(L"The report [%ls] is %llu bytes, beyond max_bytes %llu; sending the minidump alone.\n",
                pathtext::FileName(job->folder).c_str(), static_cast<unsigned long long>(body.bytes.size()),
                static_cast<unsigned long long>(job->settings->max_bytes));
    minidump_only = true;
    if (!MakeBody(*job, true, &body)) return Finish(job, UploadResult::kRetryLater, "the body could not be compressed");
    if (body.bytes.size() > job->settings->max_bytes) {
      return Finish(job, UploadResult::kRejected, "the minidump alone is beyond max_bytes");
    }
  }
  bool shrunk_once = false;
  for (size_t attempt_number = 0;; ++attempt_number) {
    const ULONGLONG now = GetTickCount64();
    // The first attempt always goes; an attempt never outlives the deadline.
    const ULONGLONG left = job->deadline_tick > now ? job->deadline_tick - now : 0;
    if (attempt_number > 0 && left == 0) return Finish(job, UploadResult::kRetryLater, "the deadline ended");
    HttpPost post;
    post.https = job->url.https;
    post.host = job->url.host;
    post.port = job->url.port;
    post.path = job->url.path;
    post.headers = body.headers;
    post.body = &body.bytes;
    post.timeout_ms = static_cast<uint32_t>(std::min<ULONGLONG>(job->settings->timeout_s * 1000ull,
                                                                std::max<ULONGLONG>(left, 1000)));
    ReporterLog(L"Sending the report [%ls] to %ls: %llu bytes%ls%ls (attempt %u).\n", pathtext::FileName(job->folder).c_str(),
                job->url_for_log.c_str(), static_cast<unsigned long long>(body.bytes.size()),
                job->settings->gzip ? L", gzip" : L"", minidump_only ? L", the minidump alone" : L"",
                static_cast<unsigned>(attempt_number + 1));
    const HttpAnswer answer = SendHttpPost(post);

    UploadAttempt attempt;
    attempt.time = UtcText(UtcNowTicks());
    attempt.answered = answer.answered;
    attempt.status = answer.status;
    attempt.error = answer.error;
    attempt.timed_out = answer.timed_out;
    attempt.bytes = body.bytes.size();
    attempt.gzip = job->settings->gzip;
    attempt.minidump_only = minidump_only;
    job->record.attempts.push_back(attempt);
    job->record.next_attempt_ticks = 0;

    const AnswerVerdict verdict = JudgeAnswer(answer);
    if (answer.answered) {
      ReporterLog(L"The crash server answered %lu: %hs.\n", answer.status, VerdictName(verdict));
    } else {
      ReporterLog(L"The upload failed (%lu%ls).\n", answer.error, answer.timed_out ? L", timed out" : L"");
    }
    switch (verdict) {
      case AnswerVerdict::kDelivered: {
        std::string id = answer.body;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
        job->record.server_report_id = id;
        return Finish(job, UploadResult::kDelivered, "the crash server took it as " + id);
      }
      case AnswerVerdict::kDiscarded:
        job->record.server_report_id = answer.body.substr(0, 256);
        return Finish(job, UploadResult::kRejected, "the crash server discarded it");
      case AnswerVerdict::kTooLarge:
        if (shrunk_once || minidump_only) {
          return Finish(job, UploadResult::kRejected, "the crash server found even the minidump alone too large");
        }
        shrunk_once = true;
        minidump_only = true;
        if (!MakeBody(*job, true, &body)) return Finish(job, UploadResult::kRetryLater, "the body could not be compressed");
        SaveRecord(job);
        continue;
      case AnswerVerdict::kRefused:
        return Finish(job, UploadResult::kRejected, "the crash server refused it with " + std::to_string(answer.status));
      case AnswerVerdict::kRetry: break;
    }

    const uint64_t wait_s = SecondsBeforeNextAttempt(answer, attempt_number + 1);
    job->record.next_attempt_ticks = UtcNowTicks() + wait_s * kTicksPerSecond;
    const ULONGLONG after_wait = GetTickCount64() + wait_s * 1000;
    if (after_wait >= job->deadline_tick) {
      return Finish(job, UploadResult::kRetryLater,
                    answer.answered ? "the crash server still answered " + std::to_string(answer.status) + " at the deadline"
                                    : "the upload still failed with error " + std::to_string(answer.error) + " at the deadline");
    }
    SaveRecord(job);
    Sleep(static_cast<DWORD>(wait_s * 1000));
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

// The endpoint for a report: the settings' url, else the data file's "vo_upload_url".
Endpoint ChooseEndpoint(const UploadSettings& settings, const JsonValue& manifest) {
  Endpoint endpoint;
  std::wstring url = settings.url;
  const wchar_t* source = L"the settings file";
  if (url.empty()) {
    url = FromUtf8(manifest.Member("crash_data").TextOf("vo_upload_url"));
    source = L"the data file's vo_upload_url";
  }
  if (url.empty()) {
    endpoint.refusal_decision = "no_settings";
    if (InterlockedExchange(&nothing_sent_logged, 1) == 0) {
      ReporterLog(settings.file_found ? L"The settings file [%ls] names no [upload] url and the host set none; nothing is sent.\n"
                                      : L"There is no settings file [%ls] and the host set no upload URL; nothing is sent.\n",
                  UploadSettingsPath().c_str());
    }
    return endpoint;
  }
  endpoint.url = CheckUploadUrl(url);
  endpoint.for_log = UrlForLog(url);
  if (!endpoint.url.allowed) {
    endpoint.refusal_decision = "url_refused";
    if (InterlockedExchange(&nothing_sent_logged, 1) == 0) {
      ReporterLog(L"The upload URL %ls from %ls is refused: %ls; nothing is sent.\n", endpoint.for_log.c_str(), source,
                  endpoint.url.refusal.c_str());
    }
    return endpoint;
  }
  endpoint.usable = true;
  return endpoint;
}

UniqueFile WaitForSendingLock(const std::wstring& root, const std::wstring& name, DWORD wait_ms) {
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
  std::wstring path;
};

void ListReports(const std::wstring& base, std::vector<Candidate>* out) {
  // A link in place of the folder would hand the reporter folders from anywhere to send and move.
  const DWORD attributes = GetFileAttributesW(base.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ReporterLog(L"The folder [%ls] is a link; its reports are left alone.\n", base.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  UniqueFindHandle listing(FindFirstFileW(pathtext::Join(base, L"*").c_str(), &found));
  if (!listing) return;
  do {
    const bool plain_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (plain_folder && IsReportFolderName(found.cFileName)) out->push_back({found.cFileName, pathtext::Join(base, found.cFileName)});
  } while (FindNextFileW(listing.get(), &found));
}

}  // namespace

void CrashDelivery::DeliverNewReport(const CrashReport& report) {
  const std::wstring root = options_.folder_crashreport;
  const std::wstring name = pathtext::FileName(report.folder);
  Job job;
  job.root = root;
  job.folder = report.folder;
  job.settings = &settings_;
  if (!ReadManifestFile(report.folder, &job.manifest)) {
    ReporterLog(L"The manifest of [%ls] cannot be read back; the report is not sent.\n", report.folder.c_str());
    return;
  }
  UploadRecord& record = job.record;
  record.build_kind = ToUtf8(options_.engine_build);
  auto keep = [&](const char* decision, const wchar_t* why) {
    record.decision = decision;
    record.outcome = "not_sent";
    SaveRecord(&job);
    ReporterLog(L"The report [%ls] is not sent: %ls; it stays in [%ls].\n", name.c_str(), why, report.folder.c_str());
  };
  if (!options_.allow_crash_upload) return keep("no_consent", L"the host does not allow uploads");
  if (report.dump_full) return keep("fulldump", L"a report with a full-memory dump is never sent");
  if (report.fallback) return keep("not_in_report_folder", L"it is not in the crash report folder");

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

  UniqueFile lock = WaitForSendingLock(root, name, kOwnLockWaitMs);
  if (!lock) {
    ReporterLog(L"The report [%ls] is held by another reporter (%lu); it stays pending.\n", name.c_str(), GetLastError());
    return;
  }
  // Another reporter may have taken the report in the meantime.
  if (!ReadManifestFile(report.folder, &job.manifest) || ReadUploadRecord(job.manifest).present) {
    ReporterLog(L"The report [%ls] was taken by another reporter meanwhile.\n", name.c_str());
    return;
  }
  record.decision = "send";
  record.outcome = "pending";
  SaveRecord(&job);
  job.url = endpoint.url;
  job.url_for_log = endpoint.for_log;
  job.deadline_tick = GetTickCount64() + settings_.deadline_s * 1000ull;
  SendReport(&job);
}

void CrashDelivery::SendOldReports() {
  const std::wstring root = options_.folder_crashreport;
  if (root.empty()) return;
  const ULONGLONG deadline = GetTickCount64() + settings_.deadline_s * 1000ull;
  std::vector<Candidate> candidates;
  ListReports(root, &candidates);
  ListReports(pathtext::Join(root, kFailedAttemptsFolderName), &candidates);
  // Oldest first: names are time codes.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  ReporterLog(L"Old reports: %u candidate(s) in [%ls].\n", static_cast<unsigned>(candidates.size()), root.c_str());
  if (!MissingFieldsText(settings_).empty()) return;  // said at the start
  size_t sent = 0;
  for (const Candidate& candidate : candidates) {
    if (sent >= kOldReportsPerStart || GetTickCount64() >= deadline) break;
    UniqueFile lock = TakeSendingLock(root, candidate.name);
    if (!lock) continue;  // another reporter is on it
    Job job;
    job.root = root;
    job.folder = candidate.path;
    job.settings = &settings_;
    // Read under the lock: a report moved or finished by another reporter meanwhile is seen as such.
    if (!ReadManifestFile(candidate.path, &job.manifest)) continue;
    job.record = ReadUploadRecord(job.manifest);
    if (job.record.outcome == "delivered") {
      // Delivered by a reporter that ended before it could move the report.
      if (!pathtext::EqualIgnoringCase(pathtext::Parent(candidate.path), pathtext::Join(root, kUploadedFolderName))) {
        MoveReport(root, candidate.path, pathtext::Join(root, kUploadedFolderName));
      }
      continue;
    }
    if (!IsRetryable(job.record)) continue;
    if (job.record.next_attempt_ticks > UtcNowTicks()) {
      ReporterLog(L"The old report [%ls] waits until %hs.\n", candidate.name.c_str(),
                  UtcText(job.record.next_attempt_ticks).c_str());
      continue;
    }
    const Endpoint endpoint = ChooseEndpoint(settings_, job.manifest);
    if (!endpoint.usable) break;
    ReporterLog(L"Sending the old report [%ls] again.\n", candidate.path.c_str());
    job.record.decision = "send";
    job.record.outcome = "pending";
    SaveRecord(&job);
    job.url = endpoint.url;
    job.url_for_log = endpoint.for_log;
    job.deadline_tick = deadline;
    SendReport(&job);
    ++sent;
  }
}
