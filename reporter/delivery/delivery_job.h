// One report on its way through delivery/, stage by stage: chosen and locked (choose_report),
// its body made (make_body: form_parts, multipart, gzip_body, upload_body), sent and its answers
// read (send_report: winhttp_client, server_answer), its outcome recorded and the report moved
// (record_outcome: upload_record). upload.h's CrashDelivery runs a job through them.
#pragma once

#include <windows.h>

#include <string>

#include "delivery/upload_record.h"
#include "upload_settings.h"
#include "json/json_reader.h"
#include "safe_files.h"

enum class UploadResult {
  kDelivered,   // the server took the report (200 to 203)
  kRejected,    // refused for good: another 4xx, "Discarded=", too large even alone
  kRetryLater,  // network errors, time-outs, 408, 429, 5xx until the deadline; sent again later
};

// Everything the sending of one report needs. The report is held, verified, from its pick to its
// move: every file of it is opened relative to `folder`, and the move renames that very folder.
struct DeliveryJob {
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
