// bootstrappercrashhandler.exe: the crash reporter that the crash handler library starts beside
// its host. It never opens a window itself. It runs in two stages (stages/). The first, the process
// the library starts (elevated when the launcher is), waits for its host to hand a crash over
// through the shared mutex (handover/), writes the dump into a held report folder (report/, dump/),
// and hands the report to the second stage, the same program with the player's token. That one
// collects the listed crash files and writes the manifest; once the report is whole on disk, the
// host gets its mutex back. The second stage then shows a debug build's crash dialog (dialog/),
// sends the report (delivery/: chosen and locked, its body made, sent and its answers read, its
// outcome recorded and the report moved), sends the old ones and prunes. A host that ends without
// a crash ends the reporter too. This file calls those stages in that order.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "command_line_to_argv.h"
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
#include "stages/second_stage.h"
#include "stages/stage_handoff.h"
#include "system_library.h"
#include "upload_settings.h"

namespace {

// Exit codes. The host does not read them; they tell a test or a person what happened.
constexpr int kExitDone = 0;                // a crash reported, or the host ended without one
constexpr int kExitBadCommandLine = 1;      // a required option is missing or malformed
constexpr int kExitHostUnavailable = 2;     // the host process could not be opened
constexpr int kExitWaitFailed = 3;          // waiting on the host or the mutex failed
constexpr int kExitReportNotWritten = 4;    // a crash was handed over but no report could be written
constexpr int kExitSecondStageFailed = 5;   // the second stage could not start (its report stays on disk)
constexpr int kExitBadHandOff = 6;          // a second stage without a readable hand-off
// 7, kExitFirstStageEnded (stages/second_stage.h): a second stage ended with its first stage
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

// The second stage, with the player's token: everything that reads what the player's programs can
// write, shows a window or goes to the network.
int RunSecondStage(const std::wstring& pipe) {
  StageHandOff handoff;
  if (!ReceiveHandOff(pipe, &handoff)) return kExitBadHandOff;
  ReporterOptions options;
  ParseCommandLine(handoff.host_command_line.c_str(), &options);
  OpenReporterLog(options.folder_temp);
  ReporterLog(L"Second stage of the crash reporter started for host %lu: %hs.\n",
              static_cast<unsigned long>(options.engine_pid), StageWorkName(handoff.work));
  EndWithFirstStage(handoff.first_stage);
  CrashDelivery delivery(options);
  auto done = [&](int code) {
    // The old reports' thread writes to the log: it ends before the log closes.
    delivery.Finish();
    ReporterLog(L"Second stage done.\n");
    CloseReporterLog();
    return code;
  };
  if (handoff.work == StageWork::kOldReports) {
    delivery.StartOldReports(false);
    return done(kExitDone);
  }

  CrashReport report = std::move(handoff.report);
  bool written = false;
  if (handoff.work == StageWork::kLeftCrash) {
    // Decided and sent as any other: servers take a report without a dump; pruned after, as any other.
    written = WriteLeftCrashReport(options, &report);
  } else {
    delivery.PrepareForDelivery();
    // What the first stage found stays; the facts of the command line are read here as it read them.
    FillReportFacts(options, &report);
    ReadHostProductVersion(&report);
    // Held while it is written; let go before the delivery, which holds and moves it itself.
    safefiles::Folder held;
    const HANDLE inherited = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handoff.report_folder));
    if (!safefiles::AdoptFolder(inherited, report.folder, &held)) {
      ReporterLog(L"The report folder handed over is no folder (%lu); the report [%ls] stays without a manifest.\n",
                  GetLastError(), report.folder.c_str());
      return done(kExitReportNotWritten);
    }
    std::set<std::wstring> taken = {kManifestName};
    if (!report.dump_name.empty()) taken.insert(report.dump_name);
    CollectCrashFiles(options, held, &taken, &report);
    written = WriteReportManifest(held, report);
    held.Close();
    // Said once the report is whole on disk: the host, with its mutex back, may end and its
    // launcher remove the listed files, and a report then is what this stage wrote.
    const UniqueHandle collected(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handoff.collected_event)));
    if (!SetEvent(collected.get())) ReporterLog(L"SetEvent failed for the report's collection (%lu).\n", GetLastError());
  }
  if (!written) return done(kExitReportNotWritten);

  // The host has its mutex back: the network never delays it. The old reports are pruned after
  // the delivery, which would otherwise wait for the walk of the crash report folder.
  delivery.DeliverNewReport(report, AskThePlayer(options, delivery, report));
  const JsonValue* reupload = nullptr;
  for (const auto& key : report.crash_data) {
    if (key.first == "old_crashes_reupload") reupload = &key.second;
  }
  if (handoff.old_reports_started) {
    ReporterLog(L"The old reports are another second stage's, started with the reporter.\n");
  } else {
    delivery.StartOldReports(reupload != nullptr && reupload->kind == JsonValue::Kind::kBool && reupload->boolean);
  }
  if (!report.fallback) PruneReports(pathtext::Parent(report.folder), kReportsKept, report.folder);
  return done(kExitDone);
}

// The second stages this first stage started, each awaited before it ends.
struct StartedStages {
  std::vector<SecondStage> stages;
  DWORD end_bound_ms = kSecondStageEndMarginMilliseconds;
  // Waits for each; the exit code of the last one that ended.
  DWORD WaitForAll() {
    DWORD code = kExitDone;
    for (const SecondStage& stage : stages) code = WaitForSecondStageEnd(stage, end_bound_ms);
    stages.clear();
    return code;
  }
};

// How long the first stage waits for a second stage's end: its dialog, its two delivery passes
// (the new report's and the old ones'), and the margin.
DWORD SecondStageEndBound(const ReporterOptions& options, const UploadSettings& settings) {
  const uint64_t bound = kSecondStageEndMarginMilliseconds + 2ull * settings.deadline_s * 1000ull +
                         (options.allow_popup_display ? settings.dialog_timeout_s * 1000ull : 0ull);
  return bound < INFINITE ? static_cast<DWORD>(bound) : INFINITE - 1;
}

// The first stage: the process the library starts.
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
  // The install folder's settings only: whether old reports are sent, and how long the second
  // stage may take. The second stage reads them again for its own work.
  const UploadSettings settings = ReadUploadSettings(UploadSettingsPath());
  HoldOwnImage();
  StartedStages second_stages;
  second_stages.end_bound_ms = SecondStageEndBound(options, settings);
  StageHandOff base;
  base.host_command_line = command_line;

  UniqueHandle host = OpenHostProcess(options.engine_pid);
  if (!host) return kExitHostUnavailable;
  UniqueHandle mutex = OpenSharedMutex(options.shared_mutex_name);
  ReporterLog(L"Watching the host %lu and the shared mutex [%ls].\n", static_cast<unsigned long>(options.engine_pid),
              options.shared_mutex_name.c_str());

  // The host may hand a crash over from now on: it waits for this before it releases the mutex.
  if (mutex) SignalReady(options.shared_mutex_name);
  // The reports earlier runs left are sent by a second stage of their own, alongside the watch.
  if (options.allow_old_crashes_reupload || settings.resend) {
    if (!options.allow_crash_upload) {
      ReporterLog(L"Old reports are not sent: the host does not allow uploads.\n");
    } else {
      StageHandOff old_reports = base;
      old_reports.work = StageWork::kOldReports;
      SecondStage stage = StartSecondStage(old_reports, nullptr);
      base.old_reports_started = stage.started();
      if (stage.started()) second_stages.stages.push_back(std::move(stage));
    }
  }

  auto finish = [&](int code) {
    const DWORD second_code = second_stages.WaitForAll();
    ReporterLog(L"Crash reporter done.\n");
    CloseReporterLog();
    return code == kExitDone && second_code != STILL_ACTIVE ? static_cast<int>(second_code) : code;
  };
  auto host_ended = [&] {
    ReporterLog(L"The host ended with code 0x%08lX without handing a crash over; nothing to report.\n",
                HostExitCode(host.get()));
    return finish(kExitDone);
  };
  // A host that ended in its crash path without a hand-over (a crash of the thread that owned the
  // mutex, or its end forced there) is still reported, from what it left on disk. Nothing of it is
  // in the host's memory: the second stage does it all.
  auto report_left_crash = [&] {
    StageHandOff left = base;
    left.work = StageWork::kLeftCrash;
    left.report.handed_over = false;
    left.report.host_exit_code = HostExitCode(host.get());
    left.report.host_image_path = HostImagePath(host.get());
    SecondStage stage = StartSecondStage(left, nullptr);
    if (!stage.started()) {
      ReporterLog(L"The crash the host left is not reported: the second stage could not start.\n");
      return finish(kExitSecondStageFailed);
    }
    second_stages.stages.push_back(std::move(stage));
    return finish(kExitDone);
  };
  DWORD pause_ms = kFirstPauseAfterNoCrashMilliseconds;
  for (;;) {
    switch (WatchHost(host.get(), mutex.get())) {
      case WatchOutcome::kMutexAbandoned:
        return HostLeftACrash(host.get(), options.folder_temp) ? report_left_crash() : host_ended();
      case WatchOutcome::kHostEnded:
        return host_ended();
      case WatchOutcome::kWaitFailed:
        return finish(kExitWaitFailed);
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
    StageHandOff crash = base;
    crash.work = StageWork::kNewReport;
    CrashReport& report = crash.report;
    BeginCrashReport(options, host.get(), &report);
    safefiles::Folder held;
    if (!HoldReportFolder(options, &report, &held)) return finish(kExitReportNotWritten);
    std::set<std::wstring> taken = {kManifestName};
    WriteReportDump(options, host.get(), held, &taken, &report);

    ReporterLog(L"Handing the report [%ls] to a second stage.\n", report.folder.c_str());
    SecondStage stage = StartSecondStage(crash, &held);
    if (!stage.started()) {
      // Whole on disk all the same: a manifest of what this stage knows, the files left where they are.
      report.notes.push_back("the second stage could not start (" + ToUtf8(stage.failed_call) + " failed with error " +
                             std::to_string(stage.error) + "): the listed files were not collected and the report was "
                             "not sent");
      TakeBuildProductVersion("the host's version resource is read by the second stage", &report);
      const bool written = WriteReportManifest(held, report);
      owned.Release();
      return finish(written ? kExitSecondStageFailed : kExitReportNotWritten);
    }
    // The second stage holds the folder from now on, with its own inherited handle.
    held.Close();
    // The launcher removes the listed files once it has its mutex back: they are copied first.
    WaitUntilCollected(stage);
    owned.Release();
    second_stages.stages.push_back(std::move(stage));
    return finish(kExitDone);
  }
}


}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: system DLLs from the system folder only (see the launcher's).
  RestrictDllSearchToSystemFolder();
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvFromSystem(GetCommandLineW(), &count);
  std::wstring pipe;
  const bool second = arguments != nullptr && IsSecondStage(count, arguments, &pipe);
  if (arguments != nullptr) LocalFree(arguments);
  return second ? RunSecondStage(pipe) : RunReporter(GetCommandLineW());
}
