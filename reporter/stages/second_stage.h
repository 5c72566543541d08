// The start of the reporter's second stage and the first stage's waits on it (the first stage's
// side), and the hand-off's receipt (the second stage's side).
//
// The second stage is this same program, started from its own image (held from the first stage's
// start, and started only while its path still names that file) with "--stage second --handoff
// N", where N is the inherited read end of an anonymous pipe that carries the hand-off
// (stage_handoff.h). The handle list of the start (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) names the
// only handles it inherits: that pipe, and for a new report the held report folder and the event
// by which it says it has collected the listed files and written the manifest. An elevated first
// stage starts it with the player's token (player_token.h); one that is not elevated with the
// token it has. When it cannot
// be started, nothing of its work is done in its place: the first stage logs why, and a report it
// had begun it closes with a manifest of what it knew.
#pragma once

#include <windows.h>

#include <string>

#include "safe_files.h"
#include "stages/stage_handoff.h"
#include "unique_handle.h"

// The longest the first stage, holding the host's mutex, waits for the second to say it has copied
// the listed files and written the manifest before it gives the host its mutex back anyway: the files are at most 256 MiB
// (crash_files.h), a minute even at 5 MiB/s, and the host waits for its mutex five minutes in all.
constexpr DWORD kFilesCollectedWaitMilliseconds = 120000;

// Beyond the second stage's own deadlines (the dialog's time, one delivery pass of the new report
// and one of the old ones), what its copying, pruning and start may take before the first stage
// stops waiting for its end and leaves it running.
constexpr DWORD kSecondStageEndMarginMilliseconds = 300000;

// The hand-off read from the pipe is at most this long; the first stage's is a few kilobytes.
constexpr size_t kMaxHandOffBytes = 1u << 20;

// A second stage that was started, or why it was not.
struct SecondStage {
  UniqueHandle process;
  DWORD pid = 0;
  UniqueHandle collected;  // a new report's: set once its files are copied and its manifest written
  DWORD error = 0;         // when not started: the failing call's error
  const wchar_t* failed_call = L"";  // and that call's name
  bool started() const { return process.valid(); }
};

// Holds this program's image file from the first stage's start, shared for reading only, so that
// its path keeps naming it: the second stage is started from it. False when it cannot be held
// (logged); no second stage starts then.
bool HoldOwnImage();

// Starts the second stage for `handoff` (its host command line, work and report filled in); for a
// new report, `folder` is the held report folder it finishes. Logs the start or the failure with
// the call's name and error.
SecondStage StartSecondStage(StageHandOff handoff, const safefiles::Folder* folder);

// Waits until `stage` says it has collected the listed files and written the manifest, or ends,
// at most kFilesCollectedWaitMilliseconds. Logs what came; true when it said so.
bool WaitUntilCollected(const SecondStage& stage);

// Waits for `stage` to end, at most `bound_ms`, and logs its exit code. Returns the code, or
// STILL_ACTIVE when it runs on (logged, left running).
DWORD WaitForSecondStageEnd(const SecondStage& stage, DWORD bound_ms);

// The exit code of a second stage that ended because its first stage had ended.
constexpr UINT kExitFirstStageEnded = 7;

// The second stage's side: from now on, the end of the first stage `first_stage` (its inherited
// handle's number) ends this process too, so that the reporter the library watches, or a person
// ends, takes its work with it. A report on disk stays whole: its manifest is renamed into place.
void EndWithFirstStage(uint64_t first_stage);

// The second stage's side: whether the command line (CommandLineToArgvW's vector) names the second
// stage, and the pipe's handle text after "--handoff".
bool IsSecondStage(int count, const wchar_t* const* arguments, std::wstring* pipe);

// Reads the hand-off to its end from the inherited pipe `pipe` (its handle's number as text). False
// when the handle is not a pipe, the text is too long or lacks the work (nothing can be logged yet:
// the log's folder comes with it).
bool ReceiveHandOff(const std::wstring& pipe, StageHandOff* handoff);
