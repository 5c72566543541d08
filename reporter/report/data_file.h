// "datafile.json": the crash data the host leaves for the reporter, chiefly the list of files to
// attach ("crashfiles"). The host writes it with CR LF line ends, UTF-8 texts and JSON escapes.
#pragma once

#include "safe_files.h"

#include <string>
#include <utility>
#include <vector>

#include "json/json_reader.h"

// The library lists at most this many crash files; entries after them are left out with a note.
constexpr size_t kMaxListedCrashFiles = 25;

// One entry of "crashfiles".
struct CrashFileEntry {
  std::wstring zipname;         // the name the file takes in the report
  std::wstring fullpath;        // where the host left it
  bool mark_delete = false;     // the host asks that the original be removed once collected
  std::string archive_target;   // "all_dumps", "minidump_only", "fulldump_only" (as written)
  std::string priority;         // "mandatory" ... "very_low" (as written)
};

struct DataFile {
  bool read = false;          // the file was found and read from disk
  bool complete = false;      // its JSON was whole
  size_t irregularities = 0;  // departures from strict JSON that were taken in
  std::vector<CrashFileEntry> files;
  std::vector<std::pair<std::string, JsonValue>> keys;  // the root's other members, e.g. "exception_code"
  std::vector<std::string> notes;                       // UTF-8; what was wrong or left out
};

// Reads the data file's text; entries without a "fullpath" are left out with a note. Never fails:
// a cut or broken text gives what could be read before the fault, and a note.
DataFile ParseDataFile(const std::string& bytes);

// Reads and parses the file at `path`. A missing or unreadable file gives `read` false and a note.
// When `temp` is a held folder and `path` names a file directly in it, the file is opened relative
// to that handle, not by its path.
DataFile ReadDataFile(const std::wstring& path, const safefiles::Folder* temp = nullptr);
