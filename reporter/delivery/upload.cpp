#include "delivery/upload.h"

#include <vector>

#include "delivery/choose_report.h"
#include "delivery/delivery_job.h"
#include "delivery/send_report.h"
#include "delivery/winhttp_client.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "unique_handle.h"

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
    const UploadEndpoint endpoint = ChooseEndpoint(settings_, JsonValue());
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
  DeliveryJob job;
  UniqueFile lock;
  if (ChooseNewReport(options_, settings_, report, player, &job, &lock)) SendCaught(&job);
}

void CrashDelivery::SendOldReports() {
  const std::wstring root = options_.folder_crashreport;
  if (root.empty()) return;
  const ULONGLONG deadline = GetTickCount64() + settings_.deadline_s * 1000ull;
  safefiles::Folder held_root;
  std::vector<OldReportCandidate> candidates;
  if (!ListOldReports(root, &held_root, &candidates)) return;
  if (!MissingFieldsText(settings_).empty()) return;  // said at the start
  size_t sent = 0;
  for (const OldReportCandidate& candidate : candidates) {
    if (sent >= kOldReportsPerStart || GetTickCount64() >= deadline) break;
    UniqueFile lock;
    DeliveryJob job;
    const OldReportChoice choice = ChooseOldReport(root, held_root, candidate, settings_, deadline, &job, &lock);
    if (choice == OldReportChoice::kNoEndpoint) break;
    if (choice != OldReportChoice::kToSend) continue;
    SendCaught(&job);
    ++sent;
  }
}
