// One crash report, written in the order that keeps it whole: the host's exception, its folder
// (report_folder.h), the dump, the listed crash files (crash_files.h), and the manifest last.
#pragma once

#include <windows.h>

#include <string>

#include "report/command_line.h"
#include "report/manifest.h"

// Writes the whole report for the crash the host handed over: reads the data file and the host's
// exception, writes the dump (when allowed), copies the listed files, writes the manifest. Fills
// `report`. A listed file is taken only when it is a regular file with one link that really lies
// inside "--folder_temp"; any other is refused (in the manifest, with the reason) and left alone.
// False only when no folder or no manifest could be written (logged).
bool WriteCrashReport(const ReporterOptions& options, HANDLE host, CrashReport* report);
