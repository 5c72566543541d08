#include "driver_service.h"

#include "bootstrap_data.h"
#include "failure.h"
#include "service_state_name.h"

SC_HANDLE service_manager_handle = nullptr;
SC_HANDLE driver_service_handle = nullptr;

namespace {

constexpr DWORD kStopRetryIntervalMs = 10;  // between two stop requests while the service stops

// Sends one stop request with a zeroed status record and returns the state the request reported.
DWORD RequestStop() {
  SERVICE_STATUS status = {};
  // A refused or failed request still fills the record (a stopped service reports stopped with
  // ERROR_SERVICE_NOT_ACTIVE), so only the record counts, not the call's result.
  ControlService(driver_service_handle, SERVICE_CONTROL_STOP, &status);
  return status.dwCurrentState;
}

}  // namespace

uint32_t MapServiceError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return kFailureFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return kFailurePathNotFound;
    case ERROR_ACCESS_DENIED: return kFailureAccessDenied;
    case ERROR_SERVICE_DOES_NOT_EXIST: return kFailureServiceMissing;
    default: return kFailureServiceOther;
  }
}

uint32_t OpenDriverService() {
  service_manager_handle = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  if (service_manager_handle == nullptr) {
    const DWORD error = GetLastError();
    LogMessage("Failed to open SCManager (%u).\n", error);
    win32_error = error;
    return kFailureServiceManager;
  }
  driver_service_handle = OpenServiceA(service_manager_handle, bootstrap_data.service_name, kDriverServiceAccess);
  if (driver_service_handle != nullptr) return kStepDone;

  const DWORD error = GetLastError();
  LogMessage("Failed to open service %hs (%u).\n", bootstrap_data.service_name, error);
  win32_error = error;
  CloseServiceHandle(service_manager_handle);
  service_manager_handle = nullptr;
  return MapServiceError(error);
}

uint32_t StopDriverServiceUntilStopped() {
  const ULONGLONG started = GetTickCount64();
  while (RequestStop() != SERVICE_STOPPED) {
    if (GetTickCount64() - started >= kStopWaitLimitMs) {
      // Asked afresh: the record of a refused request need not hold the service's state.
      SERVICE_STATUS status = {};
      const DWORD state = QueryServiceStatus(driver_service_handle, &status) ? status.dwCurrentState : 0;
      LogMessage("Service did not stop within %u ms (state %u, %hs).\n", kStopWaitLimitMs, state,
                 ServiceStateName(state));
      win32_error = kStopWaitTimeoutError;
      return kFailureServiceOther;
    }
    Sleep(kStopRetryIntervalMs);
  }
  return kStepDone;
}

uint32_t StartDriverService() {
  if (StartServiceW(driver_service_handle, 0, nullptr)) return kStepDone;
  const DWORD error = GetLastError();
  LogMessage("Failed to start service (%u).\n", error);
  SetLastError(error);  // the caller records the start's error, whatever the log did meanwhile
  return MapServiceError(error);
}

void StopDriverService() { RequestStop(); }

void CloseDriverServiceHandles() {
  if (driver_service_handle != nullptr) CloseServiceHandle(driver_service_handle);
  driver_service_handle = nullptr;
  if (service_manager_handle != nullptr) CloseServiceHandle(service_manager_handle);
  service_manager_handle = nullptr;
}
