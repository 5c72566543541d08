// The crash files the host listed in its data file, copied into the report.
//
// A listed file is taken only when it is a regular file with one link that really lies inside the
// crash's verified temp folder; it is checked and copied through one handle, and "mark_delete"
// removes that same file. Any other is refused (in the manifest, with the reason) and left alone.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "report/data_file.h"
#include "report/manifest.h"
#include "safe_files.h"

// `zipname` made safe as one file name inside the report folder: no path, no reserved characters
// or device names; the original's own name stands in for an empty or unusable one.
std::wstring SafeFileName(const std::wstring& zipname, const std::wstring& fullpath);

// The first of "name", "name (2).ext", "name (3).ext"... not yet in `taken` (compared in any
// case), added to it.
std::wstring UniqueName(const std::wstring& name, std::set<std::wstring>* taken);

// Copies each of `entries` from `temp` into the held report folder `folder` under a safe, distinct
// name, and records what became of it in `report` (its files and notes). Failures are logged.
void CopyCrashFiles(const std::vector<CrashFileEntry>& entries, const safefiles::Folder& temp,
                    const safefiles::Folder& folder, std::set<std::wstring>* taken, CrashReport* report);
