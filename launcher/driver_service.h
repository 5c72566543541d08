// The driver service: opened by name, stopped until it reports stopped, started, and stopped once
// more at the end of a run. The launcher never installs, configures or deletes it.
#pragma once

#include <windows.h>

#include <cstdint>

// The service control manager and the driver service, empty (null) until OpenDriverService succeeds
// and again after CloseDriverServiceHandles. The digest check reads the service's configuration.
extern SC_HANDLE service_manager_handle;
extern SC_HANDLE driver_service_handle;

// The driver service is opened with exactly these rights and never with fewer.
constexpr DWORD kDriverServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
static_assert(kDriverServiceAccess == 0x35, "query config, query status, start and stop");

// The stop wait gives up after this long: a service that refuses to stop (it keeps reporting
// running) would otherwise hold the launcher forever, before the game has even started.
constexpr DWORD kStopWaitLimitMs = 30000;
// Windows error recorded when the stop wait gives up.
constexpr DWORD kStopWaitTimeoutError = ERROR_SERVICE_REQUEST_TIMEOUT;  // 1053

// Turns the Windows error of a failed open or start into a launcher failure code:
// 2 -> 5, 3 and 123 -> 6, 5 -> 2, 1060 -> 1, anything else -> 3.
uint32_t MapServiceError(DWORD error);

// Opens the service control manager and the service named by the configuration. Returns 0, or 4
// when the manager does not open, or the mapped error of the service's open; on failure it has
// logged its line, stored win32_error and left both handles empty.
uint32_t OpenDriverService();

// Sends a stop request every 10 ms until the service reports stopped and returns 0. After
// kStopWaitLimitMs it logs the service's current state, stores 1053 in win32_error and returns 3;
// the handles stay open for the caller to close.
uint32_t StopDriverServiceUntilStopped();

// Starts the service with no arguments. Returns 0, or logs "Failed to start service (%u).\n" and
// returns the mapped error; the thread's last error is the start's error on return.
uint32_t StartDriverService();

// Sends one stop request and neither waits nor reports anything.
void StopDriverService();

// Closes the service handle, then the manager handle, and clears both; empty handles are skipped.
void CloseDriverServiceHandles();
