// The crash dialog of debug builds (the host's --opt-allow_popup_display): shown by the reporter in
// its own process once the report is whole on disk and the host has its mutex back, so that the
// host never waits for it. It tells what failed and where the report lies, asks whether to send it
// and what the player was doing, and closes on its own when nobody answers.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/manifest.h"

// The player's comment at most, in UTF-16 units: a few paragraphs, as the dialog tells the player.
constexpr size_t kCommentMaxChars = 2000;

// What the dialog tells.
struct CrashDialogFacts {
  std::wstring project;
  std::wstring program;          // the host's executable name
  std::wstring failure;          // in words
  std::wstring time;             // from the report's time code, "2024-01-05 07:08:09"
  std::wstring report_folder;
  bool to_be_sent = false;
  std::wstring destination;      // scheme and host (and port), as the log shows it
  std::wstring not_sent_reason;  // when not to be sent
};

enum class DialogAnswer {
  kNotShown,  // no popups allowed, or no window could be made (no display)
  kSend,      // "Send"
  kDontSend,  // "Don't send", Esc or the close box
  kClosed,    // closed, for a report that was not to be sent anyway
  kNoAnswer,  // nobody answered within the time
};

struct CrashDialogResult {
  DialogAnswer answer = DialogAnswer::kNotShown;
  std::wstring comment;  // what the player typed, at most kCommentMaxChars
  DWORD error = 0;       // when not shown: why
};

// The answer's name in the manifest: "send", "dont_send", "closed", "no_answer", "not_shown".
const char* DialogAnswerName(DialogAnswer answer);

// `text` cut to at most kCommentMaxChars UTF-16 units, at a whole character.
std::wstring CommentWithinTheCap(const std::wstring& text);

// The report's failure for a person: the launcher's own failure codes in words, otherwise the
// exception's code (named where it is a common one) and address.
std::wstring FailureInWords(const CrashReport& report);

// "YYYYMMDD-HHMMSSmmm" as "YYYY-MM-DD HH:MM:SS"; any other text as it stands.
std::wstring TimeCodeInWords(const std::wstring& time_code);

// Shows the dialog and waits for its answer, at most `timeout_s` seconds.
CrashDialogResult ShowCrashDialog(const CrashDialogFacts& facts, uint32_t timeout_s);
