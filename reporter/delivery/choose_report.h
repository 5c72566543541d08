// The first stage of a delivery: which report is sent, to where, and the right to send it.
// The fresh report is decided on (consent, a full dump, the crash report folder, the player's
// answer, its minidump, the sampling draw, the settings' endpoint and fields) and the decision
// recorded; the old ones are those earlier runs left pending or retry_later, in the crash report
// folder and in uploaded\failed_attempts\, oldest first. A report to be sent is held from the
// crash report folder down, verified from its drive, and locked: "<time code>.sending", created new
// in the held crash report folder, shared with nobody and gone with its handle, keeps every other
// reporter off it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "delivery/delivery_job.h"
#include "report/command_line.h"
#include "report/manifest.h"
#include "unique_handle.h"

// Where a report goes: the settings' url alone, checked; never the data file's.
struct UploadEndpoint {
  bool usable = false;
  std::string refusal_decision;  // "no_settings" or "url_refused" when not usable
  UploadUrl url;
  std::wstring for_log;
};
// The endpoint for a report with `manifest`. Logs, once per run, why none is usable, and that a
// data file's "vo_upload_url" is ignored.
UploadEndpoint ChooseEndpoint(const UploadSettings& settings, const JsonValue& manifest);
// The required fields of the settings' server that its [fields] lack, in one text ("a, b"); empty
// when none lacks.
std::string MissingFieldsText(const UploadSettings& settings);
// Whether `build` (--engine_build) names a development build, which samples with --throttle_dev.
bool IsDevelopmentBuild(const std::wstring& build);

// Decides about the report just written and records the decision (with the player's answer in
// the crash dialog, where there was one). True when it is to go: then `*job` holds it, its record
// says "send" and "pending", and `*lock` is its sending lock, to be kept until the job ends.
// False (logged) when it stays, or cannot be held, read or recorded.
bool ChooseNewReport(const ReporterOptions& options, const UploadSettings& settings, const CrashReport& report,
                     const PlayerAnswer& player, DeliveryJob* job, UniqueFile* lock);

// A report an earlier run left, by its name.
struct OldReportCandidate {
  std::wstring name;
  bool in_failed_attempts = false;
};
// Holds the crash report folder `root` in `*held_root` and lists its reports and those of its
// failed_attempts, oldest first, through the held folders: a link in place of one hands over
// nothing. False (logged) when the folder cannot be held as a plain folder.
bool ListOldReports(const std::wstring& root, safefiles::Folder* held_root,
                    std::vector<OldReportCandidate>* candidates);

enum class OldReportChoice {
  kLeft,        // locked by another reporter, moved, finished, waiting or not to be sent again
  kToSend,      // held, locked and recorded as "send": `*job` is ready for its deadline
  kNoEndpoint,  // the settings name no usable endpoint: no old report goes this run
};
// What becomes of the old report `candidate`, locked and read under the lock: a report moved or
// finished by another reporter meanwhile is seen as such. One delivered by a reporter that ended
// before its move is moved; one whose minidump is gone is recorded as not sent.
OldReportChoice ChooseOldReport(const std::wstring& root, const safefiles::Folder& held_root,
                                const OldReportCandidate& candidate, const UploadSettings& settings, ULONGLONG deadline,
                                DeliveryJob* job, UniqueFile* lock);
