// What the reporter's cases learn of its two stages: which process did what (from the shared log),
// the token a process has as another process sees it, and which processes open a file.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace stagefacts {

// The pid of the second stage that the first stage's log says it started for `work`
// ("new_report", "left_crash", "old_reports"); 0 when none.
inline DWORD SecondStagePid(const std::string& log, const std::string& work) {
  const std::string marker = "Started the second stage ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t number = at + marker.size();
    const size_t end = log.find(' ', number);
    if (end == std::string::npos) break;
    if (log.compare(end + 1, work.size() + 2, "(" + work + ")") == 0) {
      return static_cast<DWORD>(std::strtoul(log.substr(number, end - number).c_str(), nullptr, 10));
    }
  }
  return 0;
}

// Whether a line that process `pid` wrote holds `text`.
inline bool LoggedBy(const std::string& log, DWORD pid, const std::string& text) {
  std::istringstream lines(log);
  const std::string prefix = "[pid " + std::to_string(pid) + "] ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos && line.find(text, at) != std::string::npos) return true;
  }
  return false;
}

inline bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct TokenFacts {
  bool read = false;
  std::string problem;
  bool administrators_deny_only = false;
  DWORD administrators_attributes = 0;
  bool elevated = true;
  DWORD integrity_rid = 0;
  std::vector<std::string> privileges;  // by name, those the token holds at all
};

// The token of process `pid`, as OpenProcessToken and GetTokenInformation show it to this process.
inline TokenFacts TokenOf(DWORD pid) {
  TokenFacts facts;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    facts.problem = "OpenProcess " + std::to_string(GetLastError());
    return facts;
  }
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  CloseHandle(process);
  if (!opened) {
    facts.problem = "OpenProcessToken " + std::to_string(GetLastError());
    return facts;
  }
  auto query = [&](TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) buffer.clear();
    return buffer;
  };
  BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  DWORD administrators_size = sizeof administrators;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administrators_size);
  const std::vector<unsigned char> groups = query(TokenGroups);
  if (groups.empty()) {
    facts.problem = "TokenGroups " + std::to_string(GetLastError());
    CloseHandle(token);
    return facts;
  }
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    if (!EqualSid(list->Groups[i].Sid, administrators)) continue;
    facts.administrators_attributes = list->Groups[i].Attributes;
    facts.administrators_deny_only = (list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0 &&
                                     (list->Groups[i].Attributes & SE_GROUP_ENABLED) == 0;
  }
  const std::vector<unsigned char> elevation = query(TokenElevation);
  if (elevation.size() >= sizeof(TOKEN_ELEVATION)) {
    facts.elevated = reinterpret_cast<const TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated != 0;
  }
  const std::vector<unsigned char> label = query(TokenIntegrityLevel);
  if (!label.empty()) {
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    facts.integrity_rid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
  }
  const std::vector<unsigned char> privileges = query(TokenPrivileges);
  if (!privileges.empty()) {
    const auto* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(privileges.data());
    for (DWORD i = 0; i < held->PrivilegeCount; ++i) {
      char name[128] = {};
      DWORD length = sizeof name;
      LUID luid = held->Privileges[i].Luid;
      if (LookupPrivilegeNameA(nullptr, &luid, name, &length)) facts.privileges.push_back(name);
    }
  }
  CloseHandle(token);
  facts.read = true;
  return facts;
}

// A named pipe that stands where a file is opened: it takes every open, one after the other, and
// keeps the process of each (GetNamedPipeClientProcessId).
class OpenerPipe {
 public:
  explicit OpenerPipe(const std::wstring& name) : name_(name) {
    first_ = NewInstance();
    if (first_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~OpenerPipe() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // An open of its own ends the wait for the next one.
    const HANDLE wake = CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    thread_.join();
    if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
  }
  OpenerPipe(const OpenerPipe&) = delete;
  OpenerPipe& operator=(const OpenerPipe&) = delete;

  bool started() const { return thread_.joinable(); }
  const std::wstring& name() const { return name_; }
  std::set<DWORD> Openers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openers_;
  }

 private:
  HANDLE NewInstance() {
    return CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            4096, 4096, 0, nullptr);
  }
  void Serve() {
    HANDLE pipe = first_;
    while (pipe != INVALID_HANDLE_VALUE) {
      const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (stop_) {
        CloseHandle(pipe);
        return;
      }
      ULONG pid = 0;
      if (connected && GetNamedPipeClientProcessId(pipe, &pid)) {
        std::lock_guard<std::mutex> lock(mutex_);
        openers_.insert(pid);
      }
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      pipe = NewInstance();
    }
  }

  std::wstring name_;
  HANDLE first_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  volatile bool stop_ = false;
  std::mutex mutex_;
  std::set<DWORD> openers_;
};

}  // namespace stagefacts
