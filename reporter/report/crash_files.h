// The crash files the host listed in its data file, copied into the report.
//
// A listed file is taken only when it is a regular file with one link that really lies inside the
// crash's verified temp folder; it is checked and copied through one handle, and "mark_delete"
// removes that same file. Any other is refused (in the manifest, with the reason) and left alone.
#pragma once

#include <cstdint>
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

// What the elevated reporter copies of the listed files at most, whatever the data file says: each
// file 64 MiB, all of them 256 MiB, and never so much that less than 64 MiB stays free on the
// report's drive. A file past a bound is refused before anything of it is read; one that grows
// past a bound while it is copied (it is opened with write sharing) stops there and is refused too.
constexpr uint64_t kMaxCrashFileBytes = 64ull << 20;
constexpr uint64_t kMaxCrashFilesTotalBytes = 256ull << 20;
constexpr uint64_t kFreeSpaceReserveBytes = 64ull << 20;

// Why a listed file was not taken, besides safe_files.h's refusals.
constexpr char kRefusedTooLarge[] = "it is larger than the 64 MiB a listed file may have";
constexpr char kRefusedTotal[] = "the listed files would pass their 256 MiB in all";
constexpr char kRefusedNoSpace[] = "the report's drive has too little free space for it";
constexpr char kRefusedListedTwice[] = "the same file was listed before";

struct CrashFileBounds {
  uint64_t per_file = kMaxCrashFileBytes;
  uint64_t total = kMaxCrashFilesTotalBytes;
  uint64_t reserve = kFreeSpaceReserveBytes;  // left free on the report's drive
  // The free bytes on the drive of `folder`; false when unknown (nothing is copied then).
  bool (*free_space)(const safefiles::Folder& folder, uint64_t* bytes) = nullptr;  // null: the system's
};

// Copies each of `entries` from `temp` into the held report folder `folder` under a safe, distinct
// name, and records what became of it in `report` (its files and notes). Failures are logged. A
// file listed again (the same file by volume and file index) is copied once.
void CopyCrashFiles(const std::vector<CrashFileEntry>& entries, const safefiles::Folder& temp,
                    const safefiles::Folder& folder, std::set<std::wstring>* taken, CrashReport* report,
                    const CrashFileBounds& bounds = CrashFileBounds());
