// "manifest.json": the description of one crash report, written last into its folder. UTF-8 JSON,
// two-space indentation, CR LF line ends; strings escaped as the host's own writer does (\" \\ \/
// \n \r \b \t \f), other control characters as \u00XX.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "report/data_file.h"
#include "dump/dump_writer.h"

constexpr wchar_t kManifestName[] = L"manifest.json";

// One listed crash file and what became of it.
struct ReportFile {
  CrashFileEntry entry;
  std::wstring stored_name;    // its name in the report folder
  bool copied = false;
  uint64_t size = 0;           // of the copy
  DWORD error = 0;             // when not copied
  bool source_removed = false;  // the original was removed as "mark_delete" asked
  bool refused = false;        // not taken: a link, a second hard link, or outside the temp folder
  std::string refusal;         // UTF-8; why it was refused
};

// Everything the manifest tells; filled by the report assembly.
struct CrashReport {
  std::wstring folder;           // where the report is
  std::wstring intended_folder;  // where it should have been, when it fell back
  bool fallback = false;

  std::string report_id;         // a UUID made when the report is written; sent with every attempt
  std::wstring time_code;
  std::wstring project;
  DWORD host_pid = 0;
  std::wstring host_exe_name;
  std::wstring host_image_path;
  std::wstring engine_build;
  uint32_t engine_changelist = 0;
  std::wstring first_party;
  std::wstring first_party_project;
  std::wstring version_lib;
  std::wstring version_app;
  std::string product_version;   // the host's build, from its version resource (host_version.h)

  HostException exception;

  bool dump_requested = false;
  bool dump_full = false;
  std::wstring dump_name;
  DumpResult dump;

  bool handed_over = true;     // false: the host ended in its crash path without a hand-over
  DWORD host_exit_code = 0;    // when not handed over: the code the host ended with
  bool evidence_present = false;  // "~crashed" was found in the host's temp folder
  bool data_file_read = false;
  std::vector<ReportFile> files;
  std::vector<std::pair<std::string, JsonValue>> crash_data;
  std::vector<std::wstring> switches;
  std::vector<std::string> notes;  // UTF-8, one remark each
};

// The reporter's own version: the crash handler app version the library is built for.
constexpr char kReporterVersion[] = "0.21.4";

// What a report may hold, so that whatever the reporter writes it reads back. The reader reads a
// manifest of up to kMaxManifestBytes. The data file's keys take at most kMaxCrashDataBytes of it
// as written there (escapes and indentation counted), and each listed file's names at most
// kMaxListedTextBytes; the fixed members, the notes and the 25 listed files stay within about 3 MiB,
// and the rest is left for what delivery adds (the upload record, the player's comment).
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
constexpr size_t kMaxCrashDataBytes = 8 * 1024 * 1024;
constexpr size_t kMaxListedTextBytes = 4096;  // longer than any path the library writes (260 characters)
// The data file's values lie one level deeper in the manifest, as members of "crash_data".
constexpr int kMaxDataFileDepth = kJsonMaxDepth - 1;

// The bytes the data file's key `key` with `value` takes in the manifest, or `cap` + 1 when it
// takes more than `cap` (counted without writing more than that).
size_t CrashDataBytes(const std::string& key, const JsonValue& value, size_t cap);

// "0x" and eight upper-case hexadecimal digits.
std::string HexCode(DWORD code);

// A new random (version 4) UUID as 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx":
// a report's id, by which a server that saw it once knows it again.
std::string NewReportId();

// The manifest's whole text.
std::string BuildManifest(const CrashReport& report);
