// One crash report, written in the order that keeps it whole: the host's exception, its folder
// (report_folder.h), the dump, the listed crash files (crash_files.h), and the manifest last.
//
// The work is cut where the token changes (stages/): the elevated first stage does what needs the
// host's memory (BeginCrashReport, HoldReportFolder, WriteReportDump); the second stage, with the
// player's token, everything that reads what the player's programs can write (CollectCrashFiles)
// and the manifest (WriteReportManifest).
#pragma once

#include <windows.h>

#include <set>
#include <string>

#include "report/command_line.h"
#include "report/manifest.h"
#include "safe_files.h"

// The report's facts from the command line alone (its time code, project, host name, build, switches).
void FillReportFacts(const ReporterOptions& options, CrashReport* report);

// The report's facts from the command line, a new report id, and, for a crash that was handed over
// (`report->handed_over`), the host's exception read from its memory; `host` may be null for one
// that was not (its image path is then left as it is).
void BeginCrashReport(const ReporterOptions& options, HANDLE host, CrashReport* report);

// Chooses, creates and holds the report's folder (report_folder.h) into `held`, and records it in
// `report`. False when none could be made (logged): the crash is lost.
bool HoldReportFolder(const ReporterOptions& options, CrashReport* report, safefiles::Folder* held);

// Writes the dump of the host into the held folder when the host allows it and handed the crash
// over; its name goes into `taken`. A failure is logged and noted in `report`.
void WriteReportDump(const ReporterOptions& options, HANDLE host, const safefiles::Folder& held,
                     std::set<std::wstring>* taken, CrashReport* report);

// Reads the data file, copies the listed files into the held folder and looks for the crash's
// evidence. A listed file is taken only when it is a regular file with one link that really lies
// inside "--folder_temp"; any other is refused (in the manifest, with the reason) and left alone.
void CollectCrashFiles(const ReporterOptions& options, const safefiles::Folder& held, std::set<std::wstring>* taken,
                       CrashReport* report);

// The build that crashed, from the version resource of the host's image (host_version.h); where it
// tells none, this reporter's own, shipped from the same build, with a note. The second stage's:
// the image lies in the install folder, which the player's programs may be able to write.
void ReadHostProductVersion(CrashReport* report);

// This reporter's build's version in the host's place, with a note that begins with `why`: for a
// report the first stage closes without a second stage.
void TakeBuildProductVersion(const char* why, CrashReport* report);

// Writes the manifest last, so that a report with a manifest is whole. False when it could not be
// written (logged).
bool WriteReportManifest(const safefiles::Folder& held, const CrashReport& report);

// The whole report of a crash the host did not hand over, from what it left on disk: facts, folder,
// files and manifest, no dump. False only when no folder or no manifest could be written (logged).
bool WriteLeftCrashReport(const ReporterOptions& options, CrashReport* report);
