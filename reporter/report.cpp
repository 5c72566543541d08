#include "report.h"

#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <set>

#include "data_file.h"
#include "host_watch.h"
#include "dump_writer.h"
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

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether a file can be made in `folder`: a probe that removes itself when closed.
bool CanWriteIn(const std::wstring& folder) {
  UniqueFile probe(CreateFileW(Join(folder, L".write-probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!probe) return false;
  probe.reset();
  DeleteFileW(Join(folder, L".write-probe").c_str());
  return true;
}

// Creates `base`'s chain and then a new folder `name` (or "name-2", ...) in it; empty on failure.
std::wstring CreateFreshFolder(const std::wstring& base, const std::wstring& name) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(base), ignored);
  if (!IsFolder(base)) {
    ReporterLog(L"The folder [%ls] does not exist and could not be created.\n", base.c_str());
    return {};
  }
  for (int number = 1; number <= kMaxSameNameFolders; ++number) {
    const std::wstring folder = Join(base, number == 1 ? name : name + L"-" + std::to_wstring(number));
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
      if (CanWriteIn(folder)) return folder;
      ReporterLog(L"The report folder [%ls] was created but cannot be written (%lu).\n", folder.c_str(), GetLastError());
      RemoveDirectoryW(folder.c_str());
      return {};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      ReporterLog(L"CreateDirectoryW failed for the report folder [%ls] (%lu).\n", folder.c_str(), error);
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

// Whether `path` lies inside `folder` (both made absolute; compared without case).
bool IsInside(const std::wstring& path, const std::wstring& folder) {
  auto full = [](const std::wstring& text) {
    wchar_t buffer[32768] = {};
    const DWORD length = GetFullPathNameW(text.c_str(), 32768, buffer, nullptr);
    std::wstring result = length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
    for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(c));
    return result;
  };
  std::wstring base = full(folder);
  const std::wstring candidate = full(path);
  if (base.empty() || candidate.empty()) return false;
  if (base.back() != L'\\') base += L'\\';
  return candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0;
}

void CopyCrashFiles(const std::vector<CrashFileEntry>& entries, const std::wstring& temp_folder,
                    std::set<std::wstring>* taken, CrashReport* report) {
  for (const CrashFileEntry& entry : entries) {
    ReportFile file;
    file.entry = entry;
    file.stored_name = UniqueName(SafeFileName(entry.zipname, entry.fullpath), taken);
    const std::wstring target = Join(report->folder, file.stored_name);
    if (CopyFileW(entry.fullpath.c_str(), target.c_str(), TRUE)) {
      file.copied = true;
      WIN32_FILE_ATTRIBUTE_DATA data = {};
      if (GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data)) {
        file.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      }
      // Only files of the host's own temp folder are removed; a path elsewhere is left alone.
      if (entry.mark_delete && IsInside(entry.fullpath, temp_folder)) {
        file.source_removed = DeleteFileW(entry.fullpath.c_str()) != FALSE;
      }
    } else {
      file.error = GetLastError();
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
  if (!crash_report_folder.empty()) choice.folder = CreateFreshFolder(base, name);
  if (!choice.folder.empty()) return choice;

  choice.fallback = true;
  if (!temp_folder.empty()) choice.folder = CreateFreshFolder(temp_folder, kTempReportFolderName);
  if (!choice.folder.empty()) return choice;

  std::wstring last_resort = user_temp;
  if (last_resort.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length > 0 && length <= MAX_PATH) last_resort = temp;
  }
  if (!last_resort.empty()) choice.folder = CreateFreshFolder(Join(last_resort, kLastResortFolderName), name);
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
    report->dump = WriteHostDump(host, options.engine_pid, report->exception,
                                 options.force_fulldump ? DumpKind::kFull : DumpKind::kMini,
                                 Join(report->folder, report->dump_name));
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
  CopyCrashFiles(data.files, options.folder_temp, &taken, report);

  report->evidence_present = !options.folder_temp.empty() &&
                             GetFileAttributesW(Join(options.folder_temp, kCrashEvidenceName).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!report->evidence_present) report->notes.push_back("the crash evidence file \"~crashed\" is absent");

  const std::string manifest = BuildManifest(*report);
  const std::wstring manifest_path = Join(report->folder, kManifestName);
  UniqueFile file(CreateFileW(manifest_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  DWORD written = 0;
  if (!file || !WriteFile(file.get(), manifest.data(), static_cast<DWORD>(manifest.size()), &written, nullptr) ||
      written != manifest.size()) {
    ReporterLog(L"The manifest [%ls] could not be written (%lu).\n", manifest_path.c_str(), GetLastError());
    return false;
  }
  ReporterLog(L"Wrote the report [%ls]: %u file(s), %u note(s).\n", report->folder.c_str(),
              static_cast<unsigned>(report->files.size()), static_cast<unsigned>(report->notes.size()));
  return true;
}
