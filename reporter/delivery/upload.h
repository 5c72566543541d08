// Crash delivery, the entry the second stage calls: a written report goes to the studio's crash
// server in the Breakpad/Crashpad minidump upload form, or stays on disk with the reason in its
// manifest. A report passes four stages, a file each, in this order:
//   choose_report   whether it goes and to where, the pick of old reports, the sending lock
//   make_body       an attempt's body (form_parts, upload_body, multipart, gzip_body)
//   send_report     the attempts and the server's answers (winhttp_client, server_answer)
//   record_outcome  the record in its manifest (upload_record) and the move
// This file runs them: the fresh report, and on a thread of its own the old ones.
//
// Folders, under the crash report folder:
//   <time code>\                          written, not sent (consent, sampling, settings), or pending
//   uploaded\<time code>\                 delivered; the manifest holds the server's report id
//   uploaded\failed_attempts\<time code>\ refused for good, or still failing when the deadline ended
// Each keeps its newest 30. A report is moved only after its outcome is in its manifest; while one
// reporter sends a report, "<time code>.sending" (created new, shared with nobody, removed when
// closed) in the crash report folder keeps every other reporter off it.
// A report to be sent is held from its pick to its move: the crash report folder verified from its
// drive down, the report opened relative to it; its manifest and files are opened relative to the
// report's handle, and the move renames that handle. A record that cannot be written ends the job.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "delivery/upload_record.h"
#include "report/command_line.h"
#include "report/manifest.h"
#include "report/manifest_file.h"
#include "upload_settings.h"

// Reports sent again per start with the old-crashes switch, oldest first.
constexpr size_t kOldReportsPerStart = 10;

// One run's deliveries: the fresh report after the host has its mutex back, and with the
// old-crashes switch the reports earlier runs left, on a thread of their own from the start.
class CrashDelivery {
 public:
  explicit CrashDelivery(const ReporterOptions& options);
  ~CrashDelivery();
  CrashDelivery(const CrashDelivery&) = delete;
  CrashDelivery& operator=(const CrashDelivery&) = delete;

  // At a crash's hand-over, when the host allows uploads: loads WinHTTP in the background while the
  // report is written, so that its delivery does not wait for the load.
  void PrepareForDelivery();
  // With the old-crashes switch (or `data_file_says` so, or resend=1 in the settings), sends the
  // earlier reports in the background.
  void StartOldReports(bool data_file_says);
  // What DeliverNewReport would do with `report` before its sampling draw, for the crash dialog:
  // whether it is to be sent, to where (scheme and host) or why not. Records nothing.
  struct Prospect {
    bool to_be_sent = false;
    std::wstring destination;
    std::wstring why_not;
  };
  Prospect ProspectOf(const CrashReport& report) const;
  // Decides about the report just written, records the decision (with the player's answer in the
  // crash dialog, where there was one), and sends it when it is to go.
  void DeliverNewReport(const CrashReport& report, const PlayerAnswer& player = PlayerAnswer());
  // The settings file as read at the start.
  const UploadSettings& settings() const { return settings_; }
  // Waits for the background work: the preparation, and the pass that keeps to its own deadline.
  void Finish();

 private:
  static DWORD WINAPI OldReportsThread(void* self);
  static DWORD WINAPI PreparationThread(void*);
  void SendOldReports();

  const ReporterOptions& options_;
  UploadSettings settings_;
  HANDLE old_reports_ = nullptr;
  HANDLE preparation_ = nullptr;
};
