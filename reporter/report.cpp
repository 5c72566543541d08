#include "report.h"

#include <cwchar>
#include <cwctype>
#include <set>

#include "data_file.h"
#include "host_watch.h"
#include "dump_writer.h"
#include "manifest_file.h"
#include "no_follow_file.h"
#include "reporter_log.h"
#include "unique_handle.h"

namespace {

// Beyond this many reports of one time code something is wrong; the next choice is taken instead.
constexpr int kMaxSameNameFolders = 50;

constexpr wchar_t kLastResortFolderName[] = L"bootstrappercrashhandler";
constexpr wchar_t kMiniDumpName[] = L"minidump.dmp";
constexpr wchar_t kFullDumpName[] = L"fulldump.dmp";

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

// Whether a file can be made in `folder`: a probe that is removed through its own handle.
bool CanWriteIn(const safefiles::Folder& folder) {
  UniqueFile probe(safefiles::CreateNewFile(folder, L".write-probe", GENERIC_WRITE,
                                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN));
  if (!probe) return false;
  safefiles::DeleteByHandle(probe.get());
  return true;
}

// Verifies (creating what is missing) `base`, then creates a new folder `name` (or "name-2", ...)
// in it and holds it; an invalid folder on failure.
safefiles::Folder CreateFreshFolder(const std::wstring& base, const std::wstring& name) {
  safefiles::Folder parent;
  if (!safefiles::OpenVerifiedFolder(base, true, &parent)) {
    if (GetLastError() == nofollow::kLinkRefusedError) {
      ReporterLog(L"The folder [%ls] is reached through a link or reparse point; nothing is written there.\n",
                  base.c_str());
    } else {
      ReporterLog(L"The folder [%ls] does not exist and could not be created.\n", base.c_str());
    }
    return {};
  }
  for (int number = 1; number <= kMaxSameNameFolders; ++number) {
    const std::wstring folder_name = number == 1 ? name : name + L"-" + std::to_wstring(number);
    safefiles::Folder folder;
    if (safefiles::CreateNewFolder(parent, folder_name, &folder)) {
      if (CanWriteIn(folder)) return folder;
      ReporterLog(L"The report folder [%ls] was created but cannot be written (%lu).\n", folder.path().c_str(),
                  GetLastError());
      safefiles::DeleteByHandle(folder.handle());
      return {};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      ReporterLog(L"CreateDirectoryW failed for the report folder [%ls] (%lu).\n", Join(base, folder_name).c_str(),
                  error);
      return {};
    }
  }
  ReporterLog(L"Too many report folders named [%ls] in [%ls].\n", name.c_str(), base.c_str());
  return {};
}

bool IsReservedDeviceName(const std::wstring& name) {
  std::wstring stem = name.substr(0, name.find(L'.'));
  for (wchar_t& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
         stem[3] >= L'0' && stem[3] <= L'9';
}

// The first name not yet taken: "name", then "name (2).ext", "name (3).ext", ...
std::wstring UniqueName(const std::wstring& name, std::set<std::wstring>* taken) {
  auto folded = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
  };
  if (taken->insert(folded(name)).second) return name;
  const size_t dot = name.rfind(L'.');
  const std::wstring stem = dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos || dot == 0 ? L"" : name.substr(dot);
  for (int number = 2;; ++number) {
    const std::wstring candidate = stem + L" (" + std::to_wstring(number) + L")" + extension;
    if (taken->insert(folded(candidate)).second) return candidate;
  }
}

// Copies `source` (an open crash file) into the new file `name` of the report folder; false with
// the last error set, and no partial copy left.
bool CopyInto(const safefiles::Folder& folder, const std::wstring& name, HANDLE source, uint64_t* size) {
  UniqueFile target(safefiles::CreateNewFile(folder, name, GENERIC_WRITE));
  if (!target) return false;
  if (safefiles::CopyContents(source, target.get(), size)) return true;
  const DWORD error = GetLastError();
  safefiles::DeleteByHandle(target.get());
  SetLastError(error);
  return false;
}

void CopyCrashFiles(const std::vector<CrashFileEntry>& entries, const safefiles::Folder& temp,
                    const safefiles::Folder& folder, std::set<std::wstring>* taken, CrashReport* report) {
  for (const CrashFileEntry& entry : entries) {
    ReportFile file;
    file.entry = entry;
    file.stored_name = UniqueName(SafeFileName(entry.zipname, entry.fullpath), taken);
    const std::wstring target = Join(report->folder, file.stored_name);
    // Checked and copied through one handle: what was checked is what is copied, and removed.
    const safefiles::SourceFile source = safefiles::OpenCrashFile(entry.fullpath, temp, entry.mark_delete);
    UniqueFile opened(source.handle);
    if (source.refusal != nullptr) {
      file.error = source.error;
      file.refused = true;
      file.refusal = source.refusal;
      ReporterLog(L"Refused the crash file [%ls]: %hs.\n", entry.fullpath.c_str(), source.refusal);
      report->notes.push_back("listed file \"" + ToUtf8(entry.zipname) + "\" (" + ToUtf8(entry.fullpath) +
                              ") was refused: " + source.refusal);
    } else if (opened && CopyInto(folder, file.stored_name, opened.get(), &file.size)) {
      file.copied = true;
      if (entry.mark_delete) file.source_removed = safefiles::DeleteByHandle(opened.get());
    } else {
      file.error = opened ? GetLastError() : source.error;
      ReporterLog(L"CopyFileW failed for the crash file [%ls] to [%ls] (%lu).\n", entry.fullpath.c_str(),
                  target.c_str(), file.error);
      const bool missing = file.error == ERROR_FILE_NOT_FOUND || file.error == ERROR_PATH_NOT_FOUND;
      report->notes.push_back("listed file \"" + ToUtf8(entry.zipname) + "\" (" + ToUtf8(entry.fullpath) + ") " +
                              (missing ? "is missing" : "could not be copied") + " (error " +
                              std::to_string(file.error) + ")");
    }
    if (entry.mark_delete && !file.source_removed) {
      report->notes.push_back("\"" + ToUtf8(entry.zipname) + "\" asks to be removed; its original was kept");
    }
    report->files.push_back(std::move(file));
  }
}

}  // namespace

std::wstring ReportFolderName(const std::wstring& time_code) {
  std::wstring name = time_code;
  for (wchar_t& c : name) {
    const bool plain = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                       c == L'-' || c == L'_';
    if (!plain) c = L'_';
  }
  if (!name.empty()) return name;
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t text[32] = {};
  std::swprintf(text, 32, L"%04u%02u%02u-%02u%02u%02u%03u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                now.wSecond, now.wMilliseconds);
  return text;
}

std::wstring SafeFileName(const std::wstring& zipname, const std::wstring& fullpath) {
  // Only the last part of a name with a path: a zip name never takes the file out of the folder.
  auto last_part = [](const std::wstring& text) {
    const size_t slash = text.find_last_of(L"\\/");
    return slash == std::wstring::npos ? text : text.substr(slash + 1);
  };
  std::wstring name = last_part(zipname);
  if (name.empty() || name == L"." || name == L"..") name = last_part(fullpath);
  for (wchar_t& c : name) {
    if (c < 0x20 || std::wcschr(L"<>:\"/\\|?*", c) != nullptr) c = L'_';
  }
  // Windows drops trailing dots and blanks; keep what the name shows.
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  if (name.empty()) name = L"crashfile";
  if (IsReservedDeviceName(name)) name = L"_" + name;
  return name;
}

FolderChoice ChooseReportFolder(const std::wstring& crash_report_folder, const std::wstring& temp_folder,
                                const std::wstring& name, bool full_dump, const std::wstring& user_temp) {
  FolderChoice choice;
  const std::wstring base = full_dump ? Join(crash_report_folder, kFullDumpFolderName) : crash_report_folder;
  choice.intended = Join(base, name);
  if (!crash_report_folder.empty()) choice.held = CreateFreshFolder(base, name);
  if (choice.held.valid()) {
    choice.folder = choice.held.path();
    return choice;
  }

  choice.fallback = true;
  if (!temp_folder.empty()) choice.held = CreateFreshFolder(temp_folder, kTempReportFolderName);
  if (choice.held.valid()) {
    choice.folder = choice.held.path();
    return choice;
  }

  std::wstring last_resort = user_temp;
  if (last_resort.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length > 0 && length <= MAX_PATH) last_resort = temp;
  }
  if (!last_resort.empty()) choice.held = CreateFreshFolder(Join(last_resort, kLastResortFolderName), name);
  if (choice.held.valid()) choice.folder = choice.held.path();
  return choice;
}

bool WriteCrashReport(const ReporterOptions& options, HANDLE host, CrashReport* report) {
  report->time_code = options.time_code;
  report->project = options.project;
  report->host_pid = options.engine_pid;
  report->host_exe_name = options.engine_exec_name;
  report->host_image_path = HostImagePath(host);
  report->engine_build = options.engine_build;
  report->engine_changelist = options.engine_changelist;
  report->first_party = options.first_party;
  report->first_party_project = options.first_party_project;
  report->version_lib = options.used_version_lib;
  report->version_app = options.used_version_app;
  report->switches = SwitchesOn(options);
  report->dump_requested = options.allow_dump_generation;
  report->dump_full = options.force_fulldump;

  // The host waits in its crash path only so long: read what lives in its memory first. A host
  // that ended without a hand-over has no memory left to read.
  if (report->handed_over) {
    report->exception = ReadHostException(host, options.exception_info_addr);
  } else {
    report->notes.push_back("the host ended with code " + HexCode(report->host_exit_code) +
                            " without handing the crash over: no dump and no exception record, only the files it left");
  }
  if (!report->exception.problem.empty()) report->notes.push_back(report->exception.problem);
  if (report->exception.record_read) {
    ReporterLog(L"The host's exception: code 0x%08lX at 0x%016llX on thread %lu.\n", report->exception.code,
                static_cast<unsigned long long>(report->exception.address), report->exception.info.ThreadId);
  }

  // Held until the report is written: it cannot be renamed or replaced meanwhile.
  const FolderChoice choice = ChooseReportFolder(options.folder_crashreport, options.folder_temp,
                                                 ReportFolderName(options.time_code), options.force_fulldump);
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

  std::set<std::wstring> taken = {L"manifest.json"};
  if (options.allow_dump_generation && report->handed_over) {
    report->dump_name = UniqueName(options.force_fulldump ? kFullDumpName : kMiniDumpName, &taken);
    const std::wstring dump_path = Join(report->folder, report->dump_name);
    UniqueFile dump_file(safefiles::CreateNewFile(choice.held, report->dump_name, GENERIC_READ | GENERIC_WRITE));
    if (!dump_file) {
      report->dump.error = GetLastError();
      ReporterLog(L"CreateFileW failed for the dump [%ls] (%lu).\n", dump_path.c_str(), report->dump.error);
    } else {
      report->dump = WriteHostDump(host, options.engine_pid, report->exception,
                                   options.force_fulldump ? DumpKind::kFull : DumpKind::kMini, dump_file.get(), dump_path);
      if (!report->dump.written) safefiles::DeleteByHandle(dump_file.get());
    }
    if (!report->dump.written) {
      report->notes.push_back("the dump could not be written (error " + std::to_string(report->dump.error) + ")");
    }
  } else if (!options.allow_dump_generation) {
    report->notes.push_back("no dump: the host did not allow dump generation");
  }

  const DataFile data = ReadDataFile(options.fullpath_datafile);
  report->data_file_read = data.read;
  report->crash_data = data.keys;
  report->notes.insert(report->notes.end(), data.notes.begin(), data.notes.end());
  // Listed files are taken only from this crash's temp folder, verified as the report folders are.
  safefiles::Folder temp;
  if (!data.files.empty() && !safefiles::OpenVerifiedFolder(options.folder_temp, false, &temp)) {
    ReporterLog(L"The temp folder [%ls] could not be verified (%lu); no listed file is taken from it.\n",
                options.folder_temp.c_str(), GetLastError());
  }
  CopyCrashFiles(data.files, temp, choice.held, &taken, report);

  report->evidence_present = !options.folder_temp.empty() &&
                             GetFileAttributesW(Join(options.folder_temp, kCrashEvidenceName).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!report->evidence_present) report->notes.push_back("the crash evidence file \"~crashed\" is absent");

  // Written last, created new under a temporary name and renamed in the held folder: a report with
  // a manifest is whole.
  if (!WriteManifestInFolder(choice.held, BuildManifest(*report), false)) return false;
  ReporterLog(L"Wrote the report [%ls]: %u file(s), %u note(s).\n", report->folder.c_str(),
              static_cast<unsigned>(report->files.size()), static_cast<unsigned>(report->notes.size()));
  return true;
}
