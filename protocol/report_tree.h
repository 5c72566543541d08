// The crash report tree and the run folder, named once for the side that makes them (the crash
// handler library, crash_handler/folders.cpp) and the side that walks them (the reporter).
//
//   <local application data>\Korvalis\bootstrapper\crash_reports\    the crash report folder
//     <time code>\                          a report written, not sent, or pending
//     fulldump\<time code>\                 a report with a full-memory dump
//     uploaded\<time code>\                 delivered
//     uploaded\failed_attempts\<time code>\ refused for good, or still failing
//   <temp>\Korvalis\bootstrapper\<time code>\                        the run folder
//     bootstrapper-run.marker               the library made this folder (its trim removes only such)
//     datafile.json                         the crash data the host leaves for the reporter
//     ~crashed                              the evidence of a crash that was not handed over
//
// The library builds its paths from narrow texts and the reporter from wide ones: a name both use
// is given in both spellings side by side, and the compiler checks that they agree.
#pragma once

// The two folders above every tree, under the local application data and under the temp folder.
constexpr char kCompanyFolderName[] = "Korvalis";
constexpr char kProjectName[] = "bootstrapper";  // also the reporter's "--project" value
// The crash report folder, below the two.
constexpr char kCrashReportsFolderName[] = "crash_reports";

// The sub-folders of the crash report folder: the reports with a full-memory dump, the delivered
// ones, and (below "uploaded") the refused and still failing ones.
constexpr char kFullDumpFolderName[] = "fulldump";
constexpr wchar_t kFullDumpFolderNameWide[] = L"fulldump";
constexpr char kUploadedFolderName[] = "uploaded";
constexpr wchar_t kUploadedFolderNameWide[] = L"uploaded";
constexpr char kFailedAttemptsFolderName[] = "failed_attempts";
constexpr wchar_t kFailedAttemptsFolderNameWide[] = L"failed_attempts";

// The run folder's files: the crash data, whose full path goes to the reporter on its command line,
// and the evidence file, which the reporter looks up in the run folder.
constexpr char kDataFileName[] = "datafile.json";
constexpr char kCrashEvidenceFileName[] = "~crashed";
constexpr wchar_t kCrashEvidenceFileNameWide[] = L"~crashed";
// The marker the library creates new in each run folder it makes: the trim counts and removes only
// folders that hold it as a plain file of their own. A folder of a run's name that the library did
// not make (under a TMP pointed at a tree another account owns, where a process of the player
// cannot write one) is left alone.
constexpr wchar_t kRunFolderMarkerName[] = L"bootstrapper-run.marker";

namespace protocol_detail {
// Whether the two spellings of a name hold the same characters.
constexpr bool SameName(const char* narrow, const wchar_t* wide) {
  return static_cast<wchar_t>(*narrow) == *wide && (*narrow == '\0' || SameName(narrow + 1, wide + 1));
}
}  // namespace protocol_detail
static_assert(protocol_detail::SameName(kFullDumpFolderName, kFullDumpFolderNameWide), "one fulldump folder");
static_assert(protocol_detail::SameName(kUploadedFolderName, kUploadedFolderNameWide), "one uploaded folder");
static_assert(protocol_detail::SameName(kFailedAttemptsFolderName, kFailedAttemptsFolderNameWide),
              "one failed_attempts folder");
static_assert(protocol_detail::SameName(kCrashEvidenceFileName, kCrashEvidenceFileNameWide),
              "one evidence file, whichever side names it");
