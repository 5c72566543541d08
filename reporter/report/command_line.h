// The reporter's command line: the host's 30 typed options, read with CommandLineToArgvW.
//
// Values follow their option as the next argument: texts and enumeration names (the host quotes
// them), numbers bare. Switches ("--opt-...") stand alone. Options 0 to 19 are required.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Number of options the host knows; the first kRequiredOptionCount of them are required.
constexpr size_t kOptionCount = 30;
constexpr size_t kRequiredOptionCount = 20;

struct ReporterOptions {
  std::wstring project;                 // --project
  uint32_t engine_pid = 0;              // --engine_pid
  std::wstring engine_build;            // --engine_build, the build kind's name
  std::wstring engine_exec_name;        // --engine_exec_name
  uint32_t engine_changelist = 0;       // --engine_changelist
  uint64_t exception_info_addr = 0;     // --exception_info_addr, in the host's address space
  std::wstring shared_mutex_name;       // --shared_mutex_name
  std::wstring folder_crashreport;      // --folder_crashreport
  std::wstring folder_temp;             // --folder_temp
  std::wstring fullpath_datafile;       // --fullpath_datafile
  std::wstring fullpath_kiva_launcher;  // --fullpath_kiva_launcher
  std::wstring used_version_lib;        // --used_version_lib
  std::wstring used_version_app;        // --used_version_app
  std::wstring time_code;               // --time_code
  float throttle_dev = 0;               // --throttle_dev
  float throttle_prod = 0;              // --throttle_prod
  uint32_t titleid_dev = 0;             // --titleid_dev
  uint32_t titleid_prod = 0;            // --titleid_prod
  std::wstring first_party;             // --first_party, the platform's name
  std::wstring first_party_project;     // --first_party_project

  bool allow_crash_upload = false;                // --opt-allow_crash_upload
  bool allow_dump_generation = false;             // --opt-allow_dump_generation
  bool allow_popup_display = false;               // --opt-allow_popup_display
  bool allow_popup_config_display = false;        // --opt-allow_popup_config_display
  bool wfh_build = false;                         // --opt-wfh_build
  bool perfbot = false;                           // --opt-perfbot
  bool packaged_build = false;                    // --opt-packaged_build
  bool force_fulldump = false;                    // --opt-force_fulldump
  bool allow_old_crashes_reupload = false;        // --opt-allow_old_crashes_reupload
  bool enable_save_telem_events_feature = false;  // --opt-enable_save_telem_events_feature

  bool given[kOptionCount] = {};  // by table position: the option came with a good value
};

struct ParseOutcome {
  bool complete = false;              // every required option came with a good value
  std::vector<std::wstring> missing;  // required options absent or malformed, in table order
  std::vector<std::wstring> notes;    // one line each: ignored arguments, bad values, repeats
};

// The option's name at table position `index` (0 to 29), e.g. L"--engine_pid".
const wchar_t* OptionName(size_t index);

// Reads argument vector `arguments` (the program path first, as CommandLineToArgvW gives it) into
// `options`. Arguments before the first "--" one are taken for the program path, since the host
// may pass it unquoted. Unknown options, stray values, malformed and repeated values are skipped
// (the first good value of an option stays) and described in `notes`; never fails otherwise.
ParseOutcome ParseArguments(int count, const wchar_t* const* arguments, ReporterOptions* options);

// Splits `command_line` with CommandLineToArgvW and reads it as ParseArguments does. A line that
// cannot be split is incomplete, with a note giving the Windows error.
ParseOutcome ParseCommandLine(const wchar_t* command_line, ReporterOptions* options);

// The names of the switches that are on, in table order (for the log and the manifest).
std::vector<std::wstring> SwitchesOn(const ReporterOptions& options);
