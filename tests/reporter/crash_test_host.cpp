// A host for the reporter's end-to-end tests. It plays the crash handler library's side of the
// contract: it owns the shared mutex on a second thread from before it starts the reporter, starts
// the reporter detached with the full option line, and on a real access violation its
// unhandled-exception filter leaves the crash files and hands the crash over through the mutex.
//
// crash_test_host --reporter PATH --case FOLDER --time-code CODE --mutex NAME --go EVENT
//                 --mode crash|exit [--report-folder PATH] [--missing-file] [--fulldump] [--no-dump]
//                 [--no-evidence] [--wrong-mutex] [--no-hand-over] [--early-evidence] [--stale-evidence]
//                 [--build KIND]
//                 [--throttle-dev X] [--throttle-prod X] [--no-upload] [--old-crashes]
//                 [--reupload-key] [--data-file PATH] [--large-data-key MIB]
// It announces the reporter's pid in FOLDER\reporter.pid, then waits for the named event EVENT before
// it crashes or exits normally. --no-hand-over: the filter leaves its files and ends the process
// with the code while its mutex thread still owns the mutex, which the reporter then finds
// abandoned. --early-evidence: "~crashed" is left before the reporter starts (as by a crash that came
// before a reporter's restart), and the filter leaves none. --stale-evidence: likewise, but dated
// before the host's start (another run's). --reupload-key: the data file says
// "old_crashes_reupload": true, as the host may. --data-file: the data file's path on the reporter's
// command line, written there by the filter (a test's pipe, to see who opens it). --large-data-key: the data file
// holds a key "large" of MIB mebibytes of "/" before its list (twice that in a manifest, which
// writes "\/").
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "announce_file.h"
#include "argv_quoting.h"
#include "crash_exception_info.h"
#include "handover.h"

namespace {

// The library's hand-over timings.
constexpr DWORD kCrashEventPollMs = 3000;
constexpr DWORD kRetakeMutexMs = 300000;
// How long the host waits for the test's go before it gives up (a guard against a hung test).
constexpr DWORD kGoTimeoutMs = 120000;

struct HostSettings {
  std::wstring reporter, case_folder, time_code, mutex_name, go_event, mode, report_folder;
  std::wstring build = L"release", throttle_dev = L"1.000000", throttle_prod = L"0.020000";
  std::wstring large_data_key_mib;
  bool missing_file = false, fulldump = false, dump = true, evidence = true, wrong_mutex = false;
  bool hand_over = true, early_evidence = false, stale_evidence = false;
  bool upload = true, old_crashes = false, reupload_key = false;
  std::wstring data_file;
};

HostSettings settings;
CrashExceptionInfo crash_exception_info = {};  // its address goes to the reporter
HANDLE crash_event = nullptr;
HANDLE mutex_ready = nullptr;
std::string data_file_text;  // prepared at start, written by the filter
std::wstring temp_folder, data_file_path, info_path, evidence_path;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length, nullptr, nullptr);
  return out;
}

// The library's string escaping: \" \\ \/ \n \r \b \t \f, other control characters dropped.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// "datafile.json" byte for byte as the library's writer leaves it: one element per line, CR LF.
std::string DataFileText(const std::wstring& listed, const std::wstring& second) {
  std::string text = "{\r\n\"crashfiles\": [";
  auto entry = [&](const char* zipname, const std::wstring& path, bool first) {
    text += first ? "\r\n{" : ",\r\n{";
    text += "\r\n\"zipname\": \"" + Escape(zipname) + "\"";
    text += ",\r\n\"fullpath\": \"" + Escape(Utf8(path)) + "\"";
    text += ",\r\n\"mark_delete\": false";
    text += ",\r\n\"archive_target\": \"all_dumps\"";
    text += ",\r\n\"priority\": \"mandatory\"}";
  };
  entry("info.json", listed, true);
  if (!second.empty()) entry("absent.log", second, false);
  text += "]";
  if (settings.reupload_key) text += ",\r\n\"old_crashes_reupload\": true";
  return text + "\r\n}\r\n";
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// Dates a file a minute before this process started, as a file left by an earlier run.
bool DateBeforeThisProcess(const std::wstring& path) {
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return false;
  ULARGE_INTEGER time = {};
  time.LowPart = created.dwLowDateTime;
  time.HighPart = created.dwHighDateTime;
  time.QuadPart -= 60ull * 10000000ull;
  FILETIME earlier = {time.LowPart, time.HighPart};
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL dated = SetFileTime(file, &earlier, nullptr, &earlier);
  CloseHandle(file);
  return dated != FALSE;
}

// The library's crash handler thread: owns the mutex from its start, hands it over on a crash.
DWORD WINAPI MutexThread(void*) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, settings.mutex_name.c_str());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (settings.mutex_name + kReporterReadyEventSuffixWide).c_str());
  SetEvent(mutex_ready);
  while (WaitForSingleObject(crash_event, kCrashEventPollMs) != WAIT_OBJECT_0) {
  }
  // As the library does: the reporter must have said it is ready; a case folder's "not_ready" tells
  // the test that it never did.
  if (ready != nullptr && WaitForSingleObject(ready, kReporterReadyWaitMilliseconds) != WAIT_OBJECT_0) {
    announce::Announce(settings.case_folder + L"\\not_ready", "");
  }
  if (mutex != nullptr && ReleaseMutex(mutex)) {
    Sleep(kHandOverPauseMilliseconds);
    WaitForSingleObject(mutex, kRetakeMutexMs);
  }
  SetEvent(crash_event);
  if (mutex != nullptr) CloseHandle(mutex);
  return 0;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  WriteBytes(info_path, "{\"project\": \"bootstrapper\", \"exception_code\": -1073741819}");
  if (settings.evidence && !settings.early_evidence) WriteBytes(evidence_path, "");
  crash_exception_info.ThreadId = GetCurrentThreadId();
  crash_exception_info.ClientPointers = 1;
  std::memcpy(&crash_exception_info.ExceptionRecord, pointers, sizeof(EXCEPTION_POINTERS));
  crash_exception_info.ExceptionPointers = reinterpret_cast<uintptr_t>(&crash_exception_info.ExceptionRecord);
  WriteBytes(data_file_path, data_file_text);
  if (!settings.hand_over) TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);

  SetEvent(crash_event);
  Sleep(kHandOverPauseMilliseconds);
  WaitForSingleObject(crash_event, kRetakeMutexMs);
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Read at run time, so that the compiler cannot see the null and turn the store into a trap.
int* volatile crash_target = nullptr;

__declspec(noinline) void CrashHere() { *crash_target = 0x0BAD; }

std::wstring Join(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }

std::wstring ReporterCommandLine() {
  const std::wstring report_folder =
      settings.report_folder.empty() ? Join(settings.case_folder, L"crash_reports") : settings.report_folder;
  wchar_t address[32];
  std::swprintf(address, 32, L"%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&crash_exception_info)));
  auto text = [](const wchar_t* name, const std::wstring& value) { return L" " + std::wstring(name) + L" " + QuoteArgumentAlways(value); };
  auto bare = [](const wchar_t* name, const std::wstring& value) { return L" " + std::wstring(name) + L" " + value; };

  wchar_t own_path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  std::wstring exe_name = own_path;
  exe_name = exe_name.substr(exe_name.find_last_of(L'\\') + 1);
  std::wstring folder = own_path;
  folder = folder.substr(0, folder.find_last_of(L'\\') + 1);

  // The reporter's path comes first and unquoted, as the library writes it.
  std::wstring line = settings.reporter;
  line += text(L"--project", L"bootstrapper");
  line += bare(L"--engine_pid", std::to_wstring(GetCurrentProcessId()));
  line += text(L"--engine_build", settings.build);
  line += text(L"--engine_exec_name", exe_name);
  line += bare(L"--engine_changelist", L"1");
  line += bare(L"--exception_info_addr", address);
  line += text(L"--shared_mutex_name", settings.wrong_mutex ? settings.mutex_name + L"-nobody" : settings.mutex_name);
  line += text(L"--folder_crashreport", report_folder);
  line += text(L"--folder_temp", temp_folder);
  line += text(L"--fullpath_datafile", data_file_path);
  line += text(L"--fullpath_kiva_launcher", folder + L"\\");
  line += text(L"--used_version_lib", L"0.24.1");
  line += text(L"--used_version_app", L"0.21.4");
  line += text(L"--time_code", settings.time_code);
  line += bare(L"--throttle_dev", settings.throttle_dev);
  line += bare(L"--throttle_prod", settings.throttle_prod);
  line += bare(L"--titleid_dev", L"4242");
  line += bare(L"--titleid_prod", L"4242");
  line += text(L"--first_party", L"steam");
  line += text(L"--first_party_project", L"Test \"Project\"");
  if (settings.upload) line += L" --opt-allow_crash_upload";
  if (settings.dump) line += L" --opt-allow_dump_generation";
  line += L" --opt-packaged_build";
  if (settings.fulldump) line += L" --opt-force_fulldump";
  if (settings.old_crashes) line += L" --opt-allow_old_crashes_reupload";
  return line;
}

bool ReadSettings() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return false;
  struct Switch {
    const wchar_t* name;
    bool* flag;
    bool value;
  };
  const Switch switches[] = {
      {L"--missing-file", &settings.missing_file, true}, {L"--fulldump", &settings.fulldump, true},
      {L"--no-dump", &settings.dump, false},             {L"--no-evidence", &settings.evidence, false},
      {L"--wrong-mutex", &settings.wrong_mutex, true},   {L"--no-hand-over", &settings.hand_over, false},
      {L"--early-evidence", &settings.early_evidence, true},
      {L"--stale-evidence", &settings.stale_evidence, true},
      {L"--no-upload", &settings.upload, false},
      {L"--old-crashes", &settings.old_crashes, true},
      {L"--reupload-key", &settings.reupload_key, true},
  };
  struct Text {
    const wchar_t* name;
    std::wstring* value;
  };
  const Text texts[] = {
      {L"--reporter", &settings.reporter}, {L"--case", &settings.case_folder}, {L"--time-code", &settings.time_code},
      {L"--mutex", &settings.mutex_name},  {L"--go", &settings.go_event},      {L"--mode", &settings.mode},
      {L"--report-folder", &settings.report_folder}, {L"--build", &settings.build},
      {L"--throttle-dev", &settings.throttle_dev},   {L"--throttle-prod", &settings.throttle_prod},
      {L"--data-file", &settings.data_file},
      {L"--large-data-key", &settings.large_data_key_mib},
  };
  for (int i = 1; i < count; ++i) {
    const std::wstring name = arguments[i];
    for (const Switch& option : switches) {
      if (name == option.name) *option.flag = option.value;
    }
    for (const Text& option : texts) {
      if (name == option.name && i + 1 < count) *option.value = arguments[++i];
    }
  }
  LocalFree(arguments);
  return !settings.reporter.empty() && !settings.case_folder.empty() && !settings.time_code.empty() &&
         !settings.mutex_name.empty() && !settings.go_event.empty();
}

}  // namespace

int wmain() {
  if (!ReadSettings()) return 100;

  // The library's folders: the crash report tree and this run's temp folder.
  if (settings.report_folder.empty()) {
    const std::wstring reports = Join(settings.case_folder, L"crash_reports");
    CreateDirectoryW(reports.c_str(), nullptr);
    CreateDirectoryW(Join(reports, L"fulldump").c_str(), nullptr);
    CreateDirectoryW(Join(reports, L"uploaded").c_str(), nullptr);
    CreateDirectoryW(Join(reports, L"uploaded\\failed_attempts").c_str(), nullptr);
  }
  CreateDirectoryW(Join(settings.case_folder, L"temp").c_str(), nullptr);
  temp_folder = Join(Join(settings.case_folder, L"temp"), settings.time_code);
  CreateDirectoryW(temp_folder.c_str(), nullptr);
  data_file_path = settings.data_file.empty() ? Join(temp_folder, L"datafile.json") : settings.data_file;
  info_path = Join(temp_folder, L"info.json");
  evidence_path = Join(temp_folder, L"~crashed");
  data_file_text = DataFileText(info_path, settings.missing_file ? Join(temp_folder, L"absent.log") : L"");
  if (!settings.large_data_key_mib.empty()) {
    const size_t bytes = static_cast<size_t>(_wtoi(settings.large_data_key_mib.c_str())) << 20;
    data_file_text.insert(3, "\"large\": \"" + std::string(bytes, '/') + "\",\r\n");
  }

  crash_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  mutex_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (settings.mode == L"crash") SetUnhandledExceptionFilter(OnUnhandledException);
  HANDLE thread = CreateThread(nullptr, 0, MutexThread, nullptr, 0, nullptr);
  if (thread == nullptr || WaitForSingleObject(mutex_ready, kGoTimeoutMs) != WAIT_OBJECT_0) return 101;

  if (settings.stale_evidence) settings.early_evidence = true;
  if (settings.early_evidence) WriteBytes(evidence_path, "");
  if (settings.stale_evidence && !DateBeforeThisProcess(evidence_path)) return 104;
  std::wstring line = ReporterCommandLine();
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(settings.reporter.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return 102;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const std::wstring pid_path = Join(settings.case_folder, L"reporter.pid");
  announce::Announce(pid_path, std::to_string(process.dwProcessId));

  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, settings.go_event.c_str());
  if (go == nullptr || WaitForSingleObject(go, kGoTimeoutMs) != WAIT_OBJECT_0) return 103;

  if (settings.mode == L"crash") CrashHere();
  return 0;
}
