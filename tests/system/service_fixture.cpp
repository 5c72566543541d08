#include "service_fixture.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <cstring>
#include <cwctype>

#include "digests.h"
#include "test_files.h"

namespace systest {

namespace {

constexpr DWORD kPollMs = 20;
constexpr DWORD kStopGraceMs = 3000;  // a slow-stopping test service is done well within this
constexpr DWORD kEndGraceMs = 3000;
constexpr int kCreateAttempts = 50;   // a just-deleted name can stay "marked for deletion" briefly
constexpr wchar_t kServiceLockName[] = L"bootstrapper-tests-service-lock";

std::wstring WideName(const std::string& name) { return testfiles::Widen(name); }

// Stops and deletes whatever service holds `name`, so that the case starts from nothing.
void DeleteLeftover(SC_HANDLE manager, const std::string& name) {
  SC_HANDLE leftover = OpenServiceW(manager, WideName(name).c_str(), SERVICE_ALL_ACCESS);
  if (leftover == nullptr) return;
  SERVICE_STATUS status = {};
  ControlService(leftover, SERVICE_CONTROL_STOP, &status);
  DeleteService(leftover);
  CloseServiceHandle(leftover);
}

// Ends every process whose program is the one that `binary_path` names (up to its ".exe").
void EndProcessesOf(const std::wstring& binary_path) {
  std::wstring program = binary_path;
  std::wstring lower = binary_path;
  for (wchar_t& c : lower) c = towlower(c);
  const size_t exe = lower.find(L".exe");
  if (exe != std::wstring::npos) program.resize(exe + 4);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                 entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 4] = {};
    DWORD length = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(process, 0, image, &length) && _wcsicmp(image, program.c_str()) == 0) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, kEndGraceMs);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

}  // namespace

ScopedService::ScopedService(const std::string& name, ServiceKind kind, const std::wstring& binary_path)
    : name_(name), binary_path_(binary_path) {
  lock_ = CreateMutexW(nullptr, FALSE, kServiceLockName);
  // An abandoned lock (a case that died holding it) counts as taken.
  if (lock_ == nullptr || WaitForSingleObject(lock_, INFINITE) == WAIT_FAILED) {
    ADD_FAILURE() << "the service lock was not taken (" << GetLastError() << ")";
  }
  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager_ == nullptr) {
    ADD_FAILURE() << "the service control manager did not open (" << GetLastError() << ")";
    return;
  }
  DeleteLeftover(manager_, name);
  const DWORD type = kind == ServiceKind::kKernelDriver ? SERVICE_KERNEL_DRIVER : SERVICE_WIN32_OWN_PROCESS;
  DWORD error = 0;
  for (int attempt = 0; attempt < kCreateAttempts && service_ == nullptr; ++attempt) {
    service_ = CreateServiceW(manager_, WideName(name).c_str(), WideName(name).c_str(), SERVICE_ALL_ACCESS, type,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary_path.c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    error = GetLastError();
    if (service_ == nullptr && error != ERROR_SERVICE_MARKED_FOR_DELETE && error != ERROR_SERVICE_EXISTS) break;
    if (service_ == nullptr) Sleep(kPollMs);
  }
  if (service_ == nullptr) ADD_FAILURE() << "service " << name << " was not created (" << error << ")";
}

ScopedService::~ScopedService() {
  if (service_ != nullptr) {
    StopAndEnd();
    if (!DeleteService(service_)) ADD_FAILURE() << "service " << name_ << " was not deleted (" << GetLastError() << ")";
    CloseServiceHandle(service_);
  }
  if (manager_ != nullptr) CloseServiceHandle(manager_);
  if (lock_ != nullptr) {
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }
}

void ScopedService::StopAndEnd() const {
  if (State() == SERVICE_STOPPED) return;
  SERVICE_STATUS status = {};
  // A stop still under way may finish; a refused request to a running service will not.
  const bool requested = ControlService(service_, SERVICE_CONTROL_STOP, &status) != 0;
  if ((requested || State() == SERVICE_STOP_PENDING) && WaitForState(SERVICE_STOPPED, kStopGraceMs)) return;
  // Wine's service manager refuses every control after a delivered stop (1061); skip the wait then.
  if (ControlService(service_, kTestServiceEndControl, &status) && WaitForState(SERVICE_STOPPED, kEndGraceMs)) return;
  // Refused even that (a stop that the case never let finish, or a service that ignores stops):
  // end its processes. Wine no longer reports the process id once a stop has been delivered, so
  // they are found by their program's path.
  EndProcessesOf(binary_path_);
}

bool ScopedService::Start() const { return service_ != nullptr && StartServiceW(service_, 0, nullptr) != 0; }

DWORD ScopedService::State() const {
  SERVICE_STATUS status = {};
  return service_ != nullptr && QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
}

bool ScopedService::WaitForState(DWORD state, DWORD timeout_ms) const {
  const ULONGLONG began = GetTickCount64();
  while (State() != state) {
    if (GetTickCount64() - began >= timeout_ms) return false;
    Sleep(kPollMs);
  }
  return true;
}

bool ScopedService::SetBinaryPath(const std::wstring& binary_path) const {
  return ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, binary_path.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
}

DWORD ScopedService::RegistryCount(const wchar_t* value_name) const {
  const std::wstring key = L"System\\CurrentControlSet\\Services\\" + WideName(name_);
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value_name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

std::string CaseServiceName(const char* tag) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string case_name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
  uint32_t hash = 2166136261u;  // FNV-1a: stable for the case, different between cases
  for (char c : case_name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char name[32];
  snprintf(name, sizeof name, "%.8s_%08x", tag, hash);
  return name;
}

std::wstring CopyBuiltProgram(const std::wstring& file_name, const std::wstring& folder) {
  const std::wstring source = testfiles::ProgramFolder() + L"\\" + file_name;
  const std::wstring target = folder + L"\\" + file_name;
  return CopyFileW(source.c_str(), target.c_str(), FALSE) ? target : std::wstring();
}

bool FillDigests(BootstrapData& record, const std::wstring& game_file, const std::wstring& driver_file) {
  uint8_t game[kDigestSize];
  uint8_t driver[kDigestSize];
  if (HashFile(game_file.c_str(), game) != 0 || HashFile(driver_file.c_str(), driver) != 0) return false;
  memcpy(record.game_digests[0], game, kDigestSize);
  record.game_digest_count = 1;
  memcpy(record.driver_digests[0], driver, kDigestSize);
  record.driver_digest_count = 1;
  return true;
}

bool WriteTestServiceOptions(const std::wstring& service_exe, const std::wstring& options) {
  return testfiles::WriteAll(service_exe + L".args", testfiles::Narrow(options));
}

std::vector<std::string> ReadControlLog(const std::wstring& path) {
  std::vector<std::string> lines;
  const std::string text = testfiles::ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace systest
