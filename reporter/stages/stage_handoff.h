// What the first stage hands the second: the host's command line as the host gave it, the work to
// do, and what only the first stage could learn (the host's exception, the dump, the held folder).
//
// It travels through an anonymous pipe that only the second stage inherits (with the held folder
// and the event by which the second stage says it has collected the listed files), never through a
// file or a name that another process could reach. The text is UTF-8 lines "key=value", a value's
// backslashes and line feeds escaped; keys it does not know are skipped.
#pragma once

#include <cstdint>
#include <string>

#include "report/manifest.h"

// The marker option of the second stage's command line, and the pipe's handle after it.
constexpr wchar_t kStageOption[] = L"--stage";
constexpr wchar_t kSecondStageName[] = L"second";
constexpr wchar_t kHandOffOption[] = L"--handoff";

enum class StageWork : uint8_t {
  kNewReport,   // finish the report whose folder and dump the first stage made, deliver it, prune
  kLeftCrash,   // the host ended without a hand-over: the whole report from what it left, deliver, prune
  kOldReports,  // send the reports earlier runs left (the old-crashes switch or resend=1)
};

// The work's name in the log and in the hand-off: "new_report", "left_crash", "old_reports".
const char* StageWorkName(StageWork work);

struct StageHandOff {
  StageWork work = StageWork::kOldReports;
  std::wstring host_command_line;    // the first stage's own, as the host started it
  bool old_reports_started = false;  // an earlier second stage of this reporter sends them
  uint64_t first_stage = 0;          // the first stage's process (SYNCHRONIZE only), inherited
  uint64_t report_folder = 0;        // kNewReport: the held report folder's inherited handle
  uint64_t collected_event = 0;      // kNewReport: set once the files are copied, the manifest written
  // kNewReport: what the first stage found (folder, exception, dump, notes); kLeftCrash: the
  // host's exit code and image path.
  CrashReport report;
};

// The hand-off as text, and back. DecodeHandOff is false when the text lacks the work or the host's
// command line.
std::string EncodeHandOff(const StageHandOff& handoff);
bool DecodeHandOff(const std::string& text, StageHandOff* handoff);
