// The reporter's own log, "bootstrappercrashhandler.log": plain UTF-8 text, appended, one line per
// event with the local time and the process id. The host never reads it; it is for whoever
// investigates a crash report that went wrong.
#pragma once

#include <string>

// The log file's name, in the "--folder_temp" folder or else in the user's temporary-files folder.
constexpr wchar_t kReporterLogName[] = L"bootstrappercrashhandler.log";

// Opens the log in `folder`; when `folder` is empty or the file cannot be opened there, in the
// user's temporary-files folder. Returns the path opened, or an empty text when neither opened
// (logging is then a no-op).
std::wstring OpenReporterLog(const std::wstring& folder);

// Closes the log; later lines are dropped.
void CloseReporterLog();

// Writes one line "YYYY-MM-DD HH:MM:SS.mmm [pid N] message". The wide format takes %ls for wide and
// %hs for narrow texts; line breaks inside the message become spaces and the line gets one line
// feed. Does nothing when the log is not open; write errors are ignored.
void ReporterLog(const wchar_t* format, ...);

// Wide text as UTF-8, and back; invalid input is replaced, never refused.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
