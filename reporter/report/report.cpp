/*
 * Fills one CrashReport step by step and ends by writing it out as the manifest. The steps add
 * facts to the same report, and a dump that fails or a missing evidence file becomes a note there
 * and does not stop the work; only a missing folder or an unwritten manifest makes a step return
 * false. The held folder and the set of taken file names pass from step to step, so
 * HoldReportFolder comes before the dump and the copies, and WriteReportManifest comes last.
 */
#include "report/report.h"

#include <set>

#include "dump/dump_writer.h"
#include "handover.h"
#include "handover/host_watch.h"
#include "no_follow_file.h"
#include "log/reporter_log.h"
#include "path_text.h"
#include "report/crash_files.h"
#include "report/data_file.h"
#include "report/host_version.h"
#include "report/manifest_file.h"
#include "report/report_folder.h"
#include "report_tree.h"
#include "unique_handle.h"

namespace {

constexpr wchar_t kMiniDumpName[] = L"minidump.dmp";
constexpr wchar_t kFullDumpName[] = L"fulldump.dmp";

}  // namespace

// Copies what the command line asked for, not what came of it: `dump_requested` stays true even
// when no dump is written later, and `dump.written` tells the outcome.
void FillReportFacts(const ReporterOptions& options, CrashReport* report) {
  report->time_code = options.time_code;
  report->project = options.project;
  report->host_pid = options.engine_pid;
  report->host_exe_name = options.engine_exec_name;
  report->engine_build = options.engine_build;
  report->engine_changelist = options.engine_changelist;
  report->first_party = options.first_party;
  report->first_party_project = options.first_party_project;
  report->version_lib = options.used_version_lib;
  report->version_app = options.used_version_app;
  report->switches = SwitchesOn(options);
  report->dump_requested = options.allow_dump_generation;
  report->dump_full = options.force_fulldump;
}

void BeginCrashReport(const ReporterOptions& options, HANDLE host, CrashReport* report) {
  report->report_id = NewReportId();
  FillReportFacts(options, report);
  // Without a host handle the image path keeps what the caller put there. ReadHostProductVersion
  // works from this path, so it has to be set before that step.
  if (host != nullptr) report->host_image_path = HostImagePath(host);
  // The host waits in its crash path only so long: read what lives in its memory first. A host
  // that ended without a hand-over has no memory left to read.
  if (report->handed_over) {
    report->exception = ReadHostException(host, options.exception_info_addr);
  } else {
    // This note also accounts for the missing dump, so WriteReportDump adds none of its own for
    // such a crash. An exit code of 0xC0000005 appears in it as "0xC0000005".
    report->notes.push_back("the host ended with code " + HexCode(report->host_exit_code) +
                            " without handing the crash over: no dump and no exception record, only the files it left");
  }
  if (!report->exception.problem.empty()) report->notes.push_back(report->exception.problem);
  if (report->exception.record_read) {
    ReporterLog(L"The host's exception: code 0x%08lX at 0x%016llX on thread %lu.\n", report->exception.code,
                static_cast<unsigned long long>(report->exception.address), report->exception.info.ThreadId);
  }
}

bool HoldReportFolder(const ReporterOptions& options, CrashReport* report, safefiles::Folder* held) {
  // Held until the report is written: it cannot be renamed or replaced meanwhile.
  FolderChoice choice = ChooseReportFolder(options.folder_crashreport, options.folder_temp,
                                           ReportFolderName(options.time_code), options.force_fulldump);
  // An empty `folder` is the sign that every place failed. `fallback` is already true by then, so
  // this test has to come before the one on `fallback`.
  if (choice.folder.empty()) {
    ReporterLog(L"No report folder could be made, not even in a temporary-files folder; the crash is lost.\n");
    return false;
  }
  report->folder = choice.folder;
  report->fallback = choice.fallback;
  if (choice.fallback) {
    report->intended_folder = choice.intended;
    report->notes.push_back("the report folder " + ToUtf8(choice.intended) + " could not be written; the report is in " +
                            ToUtf8(choice.folder));
    ReporterLog(L"The report goes to [%ls] instead of [%ls].\n", choice.folder.c_str(), choice.intended.c_str());
  } else {
    ReporterLog(L"The report goes to [%ls].\n", choice.folder.c_str());
  }
  *held = std::move(choice.held);
  return true;
}

// There are three cases. Allowed and handed over: a dump is tried. Not allowed: a note says so.
// Allowed but not handed over: nothing happens here, and `host`, which may then be null, is not
// used.
void WriteReportDump(const ReporterOptions& options, HANDLE host, const safefiles::Folder& held,
                     std::set<std::wstring>* taken, CrashReport* report) {
  if (options.allow_dump_generation && report->handed_over) {
    // The name is chosen through `taken` before any listed file is copied, so the copies that
    // follow have to give way to the dump and not the reverse. `dump_name` keeps it even when the
    // dump fails.
    report->dump_name = UniqueName(options.force_fulldump ? kFullDumpName : kMiniDumpName, taken);
    const std::wstring dump_path = pathtext::Join(report->folder, report->dump_name);
    UniqueFile dump_file(safefiles::CreateNewFile(held, report->dump_name, GENERIC_READ | GENERIC_WRITE));
    if (!dump_file) {
      // Saved before the log call, which could change the last error; the log line and the note
      // below both use this saved code.
      report->dump.error = GetLastError();
      ReporterLog(L"The dump [%ls] could not be created (%lu).\n", dump_path.c_str(), report->dump.error);
    } else {
      report->dump = WriteHostDump(host, options.engine_pid, report->exception,
                                   options.force_fulldump ? DumpKind::kFull : DumpKind::kMini, dump_file.get(), dump_path);
      // A dump cut short is removed through the handle that is still open, so no partial file
      // stays in the report looking like a usable dump.
      if (!report->dump.written) safefiles::DeleteByHandle(dump_file.get());
    }
    if (!report->dump.written) {
      report->notes.push_back("the dump could not be written (error " + std::to_string(report->dump.error) + ")");
    }
  } else if (!options.allow_dump_generation) {
    report->notes.push_back("no dump: the host did not allow dump generation");
  }
}

void CollectCrashFiles(const ReporterOptions& options, const safefiles::Folder& held, std::set<std::wstring>* taken,
                       CrashReport* report) {
  // The crash's temp folder, verified as the report folders are and held: the data file and the
  // evidence are looked up through it, and listed files are taken only from it.
  safefiles::Folder temp;
  const bool temp_held = !options.folder_temp.empty() && safefiles::OpenVerifiedFolder(options.folder_temp, false, &temp);
  // Saved right after the open, since ReadDataFile makes calls of its own before the code is
  // logged. The log line appears only when files were listed, because otherwise nothing is lost by
  // the folder being unavailable.
  const DWORD temp_error = GetLastError();
  const DataFile data = ReadDataFile(options.fullpath_datafile, &temp);
  report->data_file_read = data.read;
  report->crash_data = data.keys;
  report->notes.insert(report->notes.end(), data.notes.begin(), data.notes.end());
  if (!data.files.empty() && !temp_held) {
    ReporterLog(L"The temp folder [%ls] could not be verified (%lu); no listed file is taken from it.\n",
                options.folder_temp.c_str(), temp_error);
  }
  CopyCrashFiles(data.files, temp, held, taken, report);

  if (temp_held) {
    // Only the presence of the entry counts, so it is opened for its attributes alone and with
    // full sharing, which lets it succeed while another process has the file open.
    UniqueFile evidence(nofollow::OpenRelative(temp.handle(), kCrashEvidenceFileNameWide, FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nofollow::kRelativeOpen, nofollow::kAnyEntry));
    report->evidence_present = evidence.valid();
  } else {
    // Without a held folder the evidence is looked up by its path. This only asks for attributes
    // and reads no content, so the answer decides nothing but the flag and the note.
    report->evidence_present = !options.folder_temp.empty() &&
                               GetFileAttributesW(pathtext::Join(options.folder_temp, kCrashEvidenceFileNameWide).c_str()) !=
                                   INVALID_FILE_ATTRIBUTES;
  }
  if (!report->evidence_present) report->notes.push_back("the crash evidence file \"~crashed\" is absent");
}

// Needs `host_image_path`, so it runs after BeginCrashReport. An empty version, as from an image
// that has no readable resource, is replaced and the note tells readers that the number is not the
// host's.
void ReadHostProductVersion(CrashReport* report) {
  report->product_version = ProductVersionOf(report->host_image_path);
  if (report->product_version.empty()) {
    TakeBuildProductVersion("the host's version resource could not be read", report);
  }
}

void TakeBuildProductVersion(const char* why, CrashReport* report) {
  report->product_version = kBuildProductVersion;
  report->notes.push_back(std::string(why) + "; the product version is the reporter's own");
}

// The text is built here from the report as it stands, so a note or file added to `report` after
// this call does not reach the disk. An earlier manifest is not replaced.
bool WriteReportManifest(const safefiles::Folder& held, const CrashReport& report) {
  // Created new under a temporary name and renamed in the held folder: a report with a manifest is whole.
  if (!WriteManifestInFolder(held, BuildManifest(report), false)) return false;
  ReporterLog(L"Wrote the report [%ls]: %u file(s), %u note(s).\n", report.folder.c_str(),
              static_cast<unsigned>(report.files.size()), static_cast<unsigned>(report.notes.size()));
  return true;
}

bool WriteLeftCrashReport(const ReporterOptions& options, CrashReport* report) {
  // Set before BeginCrashReport because the field starts as true: left so, the null host would be
  // passed to ReadHostException.
  report->handed_over = false;
  BeginCrashReport(options, nullptr, report);
  ReadHostProductVersion(report);
  safefiles::Folder held;
  if (!HoldReportFolder(options, report, &held)) return false;
  // The manifest's name is reserved from the start, as it is written last and a listed crash file
  // called "manifest.json" would otherwise occupy it.
  std::set<std::wstring> taken = {kManifestName};
  // Writes no dump here, since `handed_over` is false; it is called for the note it adds when
  // dumps were not allowed.
  WriteReportDump(options, nullptr, held, &taken, report);
  CollectCrashFiles(options, held, &taken, report);
  return WriteReportManifest(held, *report);
}
