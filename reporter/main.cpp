// bootstrappercrashhandler.exe: the crash reporter that the crash handler library starts beside
// its host. It never opens a window. It waits for its host to hand a crash over through the shared
// mutex (handover/), then collects the dump (dump/), the listed crash files and a manifest into a
// report folder (report/), gives the host its mutex back, shows a debug build's crash dialog
// (dialog/), and sends the report (delivery/); a host that ends without a crash ends the reporter
// too. This file calls those stages in that order.
#include <windows.h>

#include <string>

#include "delivery/upload.h"
#include "dialog/crash_dialog.h"
#include "dump/dump_writer.h"
#include "handover.h"
#include "handover/host_watch.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "report/command_line.h"
#include "report/manifest.h"
#include "report/prune.h"
#include "report/report.h"
#include "system_library.h"

namespace {

// Exit codes. The host does not read them; they tell a test or a person what happened.
constexpr int kExitDone = 0;                // a crash reported, or the host ended without one
constexpr int kExitBadCommandLine = 1;      // a required option is missing or malformed
constexpr int kExitHostUnavailable = 2;     // the host process could not be opened
constexpr int kExitWaitFailed = 3;          // waiting on the host or the mutex failed
constexpr int kExitReportNotWritten = 4;    // a crash was handed over but no report could be written

// Crash evidence: the host's exception record was read and names an exception.
bool HoldsAnException(const HostException& exception) { return exception.record_read && exception.code != 0; }

std::wstring JoinNames(const std::vector<std::wstring>& names) {
  std::wstring text;
  for (const std::wstring& name : names) text += (text.empty() ? L"" : L", ") + name;
  return text;
}

// A debug build's crash dialog, once the report is whole on disk and the host has its mutex back:
// what failed, where the report lies, and whether to send it. No answer leaves the switches' way.
PlayerAnswer AskThePlayer(const ReporterOptions& options, const CrashDelivery& delivery, const CrashReport& report) {
  PlayerAnswer player;
  if (!options.allow_popup_display) return player;
  const CrashDelivery::Prospect prospect = delivery.ProspectOf(report);
  CrashDialogFacts facts;
  facts.project = options.project;
  facts.program = options.engine_exec_name;
  facts.failure = FailureInWords(report);
  facts.time = TimeCodeInWords(report.time_code);
  facts.report_folder = report.folder;
  facts.to_be_sent = prospect.to_be_sent;
  facts.destination = prospect.destination;
  facts.not_sent_reason = prospect.why_not;
  const uint32_t timeout_s = delivery.settings().dialog_timeout_s;
  ReporterLog(L"Showing the crash dialog; without an answer it closes in %u s.\n", timeout_s);
  const CrashDialogResult result = ShowCrashDialog(facts, timeout_s);
  player.dialog_shown = result.answer != DialogAnswer::kNotShown;
  player.answer = DialogAnswerName(result.answer);
  player.comment = ToUtf8(result.comment);
  if (!player.dialog_shown) {
    ReporterLog(L"The crash dialog could not be shown (%lu); the report goes as the switches say.\n", result.error);
  } else {
    ReporterLog(L"The crash dialog closed: %hs%ls.\n", player.answer.c_str(),
                result.comment.empty() ? L"" : L", with a comment");
  }
  return player;
}

int RunReporter(const wchar_t* command_line) {
  ReporterOptions options;
  const ParseOutcome outcome = ParseCommandLine(command_line, &options);
  OpenReporterLog(options.folder_temp);
  ReporterLog(L"Crash reporter %hs started for host %lu (%ls).\n", kReporterVersion,
              static_cast<unsigned long>(options.engine_pid), options.engine_exec_name.c_str());
  for (const std::wstring& note : outcome.notes) ReporterLog(L"%ls\n", note.c_str());
  if (!outcome.complete) {
    ReporterLog(L"Refusing the command line: the required option(s) %ls are missing or malformed.\n",
                JoinNames(outcome.missing).c_str());
    return kExitBadCommandLine;
  }
  if (options.used_version_app != FromUtf8(kReporterVersion)) {
    ReporterLog(L"The host expects crash reporter version %ls; this is %hs. Going on.\n",
                options.used_version_app.c_str(), kReporterVersion);
  }
  if (options.allow_popup_config_display) {
    ReporterLog(L"Configuration pop-ups are allowed but this reporter shows none.\n");
  }
  CrashDelivery delivery(options);

  UniqueHandle host = OpenHostProcess(options.engine_pid);
  if (!host) return kExitHostUnavailable;
  UniqueHandle mutex = OpenSharedMutex(options.shared_mutex_name);
  ReporterLog(L"Watching the host %lu and the shared mutex [%ls].\n", static_cast<unsigned long>(options.engine_pid),
              options.shared_mutex_name.c_str());

  delivery.StartOldReports(false);
  // The host may hand a crash over from now on: it waits for this before it releases the mutex.
  if (mutex) SignalReady(options.shared_mutex_name);

  auto host_ended = [&] {
    ReporterLog(L"The host ended with code 0x%08lX without handing a crash over; nothing to report.\n",
                HostExitCode(host.get()));
    return kExitDone;
  };
  // A host that ended in its crash path without a hand-over (a crash of the thread that owned the
  // mutex, or its end forced there) is still reported, from what it left on disk.
  auto report_left_crash = [&] {
    CrashReport report;
    report.handed_over = false;
    report.host_exit_code = HostExitCode(host.get());
    const bool written = WriteCrashReport(options, host.get(), &report);
    // Decided and sent as any other: servers take a report without a dump; pruned after, as any other.
    if (written) delivery.DeliverNewReport(report, AskThePlayer(options, delivery, report));
    if (written && !report.fallback) PruneReports(pathtext::Parent(report.folder), kReportsKept, report.folder);
    // The old reports' thread writes to the log: it ends before the log closes.
    delivery.Finish();
    ReporterLog(L"Crash reporter done.\n");
    CloseReporterLog();
    return written ? kExitDone : kExitReportNotWritten;
  };
  DWORD pause_ms = kFirstPauseAfterNoCrashMilliseconds;
  for (;;) {
    switch (WatchHost(host.get(), mutex.get())) {
      case WatchOutcome::kMutexAbandoned:
        return HostLeftACrash(host.get(), options.folder_temp) ? report_left_crash() : host_ended();
      case WatchOutcome::kHostEnded:
        return host_ended();
      case WatchOutcome::kWaitFailed:
        return kExitWaitFailed;
      case WatchOutcome::kCrashHandedOver:
        break;
    }

    // The host waits for its mutex from now on; it gets it back on every way out of this scope.
    OwnedMutex owned(mutex.get());
    // Only a crash makes a report: the host's record must hold an exception. Whoever else got the
    // mutex to us (a process that took its name before the host) gets nothing written.
    if (!HoldsAnException(ReadHostException(host.get(), options.exception_info_addr))) {
      ReporterLog(L"The shared mutex came without a crash: the host's exception record holds none; giving it back and "
                  L"watching on.\n");
      owned.Release();
      // A mutex that nobody owns is free again at once: the watch resumes after a pause on the host.
      if (WaitForSingleObject(host.get(), pause_ms) == WAIT_OBJECT_0) return host_ended();
      pause_ms = pause_ms * 2 < kLastPauseAfterNoCrashMilliseconds ? pause_ms * 2 : kLastPauseAfterNoCrashMilliseconds;
      continue;
    }
    delivery.PrepareForDelivery();
    CrashReport report;
    const bool written = WriteCrashReport(options, host.get(), &report);
    owned.Release();

    // The host has its mutex back: the network never delays it. The old reports are pruned after
    // the delivery, which would otherwise wait for the walk of the crash report folder.
    if (written) {
      delivery.DeliverNewReport(report, AskThePlayer(options, delivery, report));
      const JsonValue* reupload = nullptr;
      for (const auto& key : report.crash_data) {
        if (key.first == "old_crashes_reupload") reupload = &key.second;
      }
      delivery.StartOldReports(reupload != nullptr && reupload->kind == JsonValue::Kind::kBool && reupload->boolean);
      if (!report.fallback) PruneReports(pathtext::Parent(report.folder), kReportsKept, report.folder);
    }
    delivery.Finish();
    ReporterLog(L"Crash reporter done.\n");
    CloseReporterLog();
    return written ? kExitDone : kExitReportNotWritten;
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: system DLLs from the system folder only (see the launcher's).
  RestrictDllSearchToSystemFolder();
  return RunReporter(GetCommandLineW());
}
