#include "harness.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "process_start.h"
#include "test_files.h"

namespace systest {

BootstrapData MakeBootstrapData(const std::string& service_name) {
  BootstrapData record = {};
  record.size = kBootstrapDataSize;
  strncpy(record.service_name, service_name.c_str(), sizeof record.service_name - 1);
  strcpy(record.project, "systest");
  strcpy(record.first_party_project, "systest_fp");
  record.first_party_platform = 2;  // steam
  record.engine_build = 2;          // release
  return record;
}

// Collects OutputDebugString text through the DBWIN_BUFFER mapping while a program runs. Only
// one listener can exist per Wine prefix (or Windows session): cases that capture share a lock.
class RunningProgram::DebugCapture {
 public:
  DebugCapture() {
    buffer_ready_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    data_ready_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, L"DBWIN_BUFFER");
    const bool shared = GetLastError() == ERROR_ALREADY_EXISTS;
    EXPECT_FALSE(shared) << "another debug-output listener is running";
    if (mapping_ != nullptr) view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (buffer_ready_ != nullptr && data_ready_ != nullptr && view_ != nullptr) {
      listener_ = std::thread([this] { Listen(); });
    } else {
      ADD_FAILURE() << "debug-output capture could not be set up (" << GetLastError() << ")";
    }
  }

  ~DebugCapture() {
    Stop();
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, data_ready_, buffer_ready_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  // Stops listening and returns the text that `process_id` sent, in order.
  std::string TextOf(DWORD process_id) {
    Stop();
    return TextSoFar(process_id);
  }

  // The text that `process_id` sent until now, while listening goes on.
  std::string TextSoFar(DWORD process_id) {
    std::lock_guard<std::mutex> hold(messages_lock_);
    std::string text;
    for (const auto& [pid, message] : messages_) {
      if (pid == process_id) text += message;
    }
    return text;
  }

 private:
  static constexpr DWORD kBufferSize = 4096;  // the mapping's fixed size: a pid and up to 4,092 bytes
  static constexpr DWORD kPollMs = 50;        // how often the listener looks at its stop flag

  void Listen() {
    SetEvent(buffer_ready_);
    while (!stop_) {
      if (WaitForSingleObject(data_ready_, kPollMs) != WAIT_OBJECT_0) continue;
      DWORD pid = 0;
      memcpy(&pid, view_, sizeof pid);
      std::lock_guard<std::mutex> hold(messages_lock_);
      messages_.emplace_back(pid, std::string(view_ + sizeof pid, strnlen(view_ + sizeof pid, kBufferSize - sizeof pid)));
      SetEvent(buffer_ready_);
    }
  }

  void Stop() {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }

  HANDLE buffer_ready_ = nullptr;
  HANDLE data_ready_ = nullptr;
  HANDLE mapping_ = nullptr;
  const char* view_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread listener_;
  std::mutex messages_lock_;  // the listener appends while a case may read
  std::vector<std::pair<DWORD, std::string>> messages_;
};

namespace {

std::string CaseName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "no_test";
}

struct CaseInsensitiveLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

}  // namespace

std::wstring EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
  std::map<std::wstring, std::wstring, CaseInsensitiveLess> block_variables;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const wchar_t* equals = wcschr(entry + 1, L'=');  // names like "=C:" begin with '='
      if (equals != nullptr) block_variables[std::wstring(entry, equals)] = equals + 1;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : variables) block_variables[name] = value;
  std::wstring text;
  for (const auto& [name, value] : block_variables) text += name + L"=" + value + L'\0';
  return text + L'\0';
}

RunningProgram::RunningProgram(const std::wstring& program, const std::wstring& command_line,
                               const RunOptions& options) {
  if (options.capture_debug_output) capture_ = new DebugCapture();
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  if (!options.tmp.empty()) variables = {{L"TMP", options.tmp}, {L"TEMP", options.tmp}};
  variables.insert(variables.end(), options.environment.begin(), options.environment.end());
  std::wstring environment = EnvironmentBlock(variables);
  std::wstring line = command_line;  // CreateProcessW may write into the command line
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  std::wstring desktop = options.desktop;
  if (!desktop.empty()) startup.lpDesktop = &desktop[0];
  PROCESS_INFORMATION info = {};
  if (!testfiles::StartProcess(program.c_str(), line, FALSE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                               options.working_dir.empty() ? nullptr : options.working_dir.c_str(), &startup, &info)) {
    ADD_FAILURE() << "could not start " << testfiles::Narrow(program) << " (" << GetLastError() << ")";
    return;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  process_id_ = info.dwProcessId;
}

RunningProgram::~RunningProgram() {
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
    CloseHandle(process_);
  }
  delete capture_;
}

RunResult RunningProgram::Wait(DWORD timeout_ms) {
  RunResult result;
  result.process_id = process_id_;
  if (process_ == nullptr) return result;
  if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    ADD_FAILURE() << "the program did not end within " << timeout_ms << " ms";
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
  }
  GetExitCodeProcess(process_, &result.exit_code);
  if (capture_ != nullptr) result.debug_output = capture_->TextOf(process_id_);
  return result;
}

std::string RunningProgram::DebugOutputSoFar() const {
  return capture_ != nullptr ? capture_->TextSoFar(process_id_) : std::string();
}

RunResult RunProgram(const std::wstring& program, const std::wstring& command_line, const RunOptions& options) {
  RunningProgram running(program, command_line, options);
  return running.Wait(options.timeout_ms);
}

Sandbox::Sandbox() {
  root_ = testfiles::FreshFolder();
  install_dir_ = root_ + L"\\install";
  tmp_dir_ = root_ + L"\\tmp";
  for (const std::wstring& folder : {install_dir_, tmp_dir_}) CreateDirectoryW(folder.c_str(), nullptr);

  // FNV-1a of the case name: stable for the case, different between cases.
  uint32_t hash = 2166136261u;
  for (char c : CaseName()) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char name[16];
  snprintf(name, sizeof name, "bst_%08x", hash);
  service_name_ = name;

  EXPECT_TRUE(Install(L"bootstrapper.exe"));
  Install(L"bootstrappercrashhandler.exe");  // present once the crash reporter is built
}

bool Sandbox::Install(const std::wstring& file_name, const std::wstring& folder) const {
  const std::wstring source = testfiles::ProgramFolder() + L"\\" + file_name;
  const std::wstring target = (folder.empty() ? install_dir_ : folder) + L"\\" + file_name;
  return CopyFileW(source.c_str(), target.c_str(), FALSE) != 0;
}

void Sandbox::WriteConfig(const BootstrapData& record, const std::wstring& folder) const {
  WriteConfigBytes(std::string(reinterpret_cast<const char*>(&record), sizeof record), folder);
}

void Sandbox::WriteConfigBytes(const std::string& bytes, const std::wstring& folder) const {
  ASSERT_TRUE(testfiles::WriteAll((folder.empty() ? install_dir_ : folder) + L"\\bootstrap.data.bin", bytes));
}

std::string Sandbox::ReadLog(const std::wstring& folder) const {
  return testfiles::ReadAll((folder.empty() ? install_dir_ : folder) + L"\\bootstrapper.log");
}

RunOptions Sandbox::Options() const {
  RunOptions options;
  options.working_dir = install_dir_;
  options.tmp = tmp_dir_;
  return options;
}

std::wstring Sandbox::LauncherCommandLine(const std::wstring& arguments) const {
  return QuoteArgument(launcher()) + (arguments.empty() ? L"" : L" " + arguments);
}

RunResult Sandbox::RunLauncher(const std::wstring& arguments, RunOptions options) const {
  return RunProgram(launcher(), LauncherCommandLine(arguments), options);
}

std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    const size_t colon = line.find(": ");
    messages.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    start = end;
  }
  return messages;
}

std::wstring CrashReportsFolder() {
  PWSTR local = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    folder = std::wstring(local) + L"\\Korvalis\\bootstrapper\\crash_reports";
  }
  CoTaskMemFree(local);
  return folder;
}

std::vector<std::wstring> RunTempFolders(const std::wstring& tmp) {
  std::vector<std::wstring> folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tmp + L"\\Korvalis\\bootstrapper", error)) {
    if (entry.is_directory()) folders.push_back(entry.path().wstring());
  }
  return folders;
}

DWORD FindReporterIn(const std::wstring& folder) {
  DWORD found = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"bootstrappercrashhandler.exe") != 0) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 4] = {};
    DWORD length = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(process, 0, image, &length) &&
        _wcsnicmp(image, (folder + L"\\").c_str(), folder.size() + 1) == 0) {
      found = entry.th32ProcessID;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace systest
