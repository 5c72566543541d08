// Real Windows services for tests: created for one case and deleted at its end, and the digests a
// launcher configuration needs to accept a game and a driver file.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "bootstrap_data.h"

namespace systest {

enum class ServiceKind {
  kKernelDriver,  // SERVICE_KERNEL_DRIVER: a .sys that winedevice.exe (or Windows) loads
  kOwnProcess,    // SERVICE_WIN32_OWN_PROCESS: a program such as test_service.exe
};

// test_service.exe ends at once on this control, whatever its options; the fixture sends it to a
// service that refuses to stop.
constexpr DWORD kTestServiceEndControl = 128;

// A service that exists for the holder's lifetime: created on demand start with CreateServiceW,
// and on destruction stopped (waited for, and ended the hard way if it refuses) and deleted. A name
// left over from an earlier, aborted run of the same case is deleted first.
//
// Each holder also holds the prefix-wide service lock (a named mutex) for its lifetime, so cases
// with services run one at a time: Wine's service manager starts one service at a time and refuses
// a start that waited 3 s for another with ERROR_SERVICE_DATABASE_LOCKED (1055), which parallel
// cases provoke. Create the holder before the runs it serves, on the case's own thread.
class ScopedService {
 public:
  ScopedService(const std::string& name, ServiceKind kind, const std::wstring& binary_path);
  ~ScopedService();
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

  bool created() const { return service_ != nullptr; }
  const std::string& name() const { return name_; }
  SC_HANDLE handle() const { return service_; }

  // StartServiceW with no arguments; true when the service started (the state may still be pending).
  bool Start() const;
  // The current state (SERVICE_STOPPED ... SERVICE_PAUSED), or 0 when it cannot be queried.
  DWORD State() const;
  // Polls until the service reports `state`; false when `timeout_ms` passes first.
  bool WaitForState(DWORD state, DWORD timeout_ms = 10000) const;
  // Replaces the stored binary path (the next start uses it).
  bool SetBinaryPath(const std::wstring& binary_path) const;
  // A REG_DWORD value of the service's own key, 0 when it is missing (sample_driver.sys counts
  // "LoadCount" and "UnloadCount" there).
  DWORD RegistryCount(const wchar_t* value_name) const;

 private:
  void StopAndEnd() const;

  HANDLE lock_ = nullptr;
  std::string name_;
  std::wstring binary_path_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// A service name of the running test case alone, "<tag>_xxxxxxxx", for tests without a Sandbox.
std::string CaseServiceName(const char* tag);

// Copies a program of build/bin (test_service.exe, sample_driver.sys) into `folder`; returns the
// copy's full path, empty when the copy failed.
std::wstring CopyBuiltProgram(const std::wstring& file_name, const std::wstring& folder);

// Computes the MD5 of both files with the launcher's HashFile and accepts exactly them: slot 0 of
// each table, counts 1. False, with the record unchanged, when a file cannot be hashed.
bool FillDigests(BootstrapData& record, const std::wstring& game_file, const std::wstring& driver_file);

// Writes the options of a test_service.exe installed at `service_exe` into "<service_exe>.args",
// where the program reads them when its binary path must stay a bare file path.
bool WriteTestServiceOptions(const std::wstring& service_exe, const std::wstring& options);

// Lines of a test_service.exe control log ("start", "stop", "stopped", ...); empty when missing.
std::vector<std::string> ReadControlLog(const std::wstring& path);

}  // namespace systest
