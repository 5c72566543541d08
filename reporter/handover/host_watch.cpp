#include "handover/host_watch.h"

#include "handover.h"
#include "log/reporter_log.h"
#include "no_follow_file.h"
#include "report_tree.h"
#include "safe_files.h"

UniqueHandle OpenHostProcess(DWORD pid) {
  UniqueHandle host(OpenProcess(kHostWatchAccess, FALSE, pid));
  if (!host) ReporterLog(L"OpenProcess failed for the host %lu (%lu).\n", pid, GetLastError());
  return host;
}

UniqueHandle OpenSharedMutex(const std::wstring& name) {
  UniqueHandle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  if (!mutex) ReporterLog(L"OpenMutexW failed for the shared mutex [%ls] (%lu).\n", name.c_str(), GetLastError());
  return mutex;
}

void SignalReady(const std::wstring& mutex_name) {
  const std::wstring name = mutex_name + kReporterReadyEventSuffixWide;
  const UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!ready || !SetEvent(ready.get())) {
    ReporterLog(L"Could not signal the ready event [%ls] (%lu).\n", name.c_str(), GetLastError());
  }
}

namespace {

WatchOutcome WaitForHostEnd(HANDLE host) {
  if (WaitForSingleObject(host, INFINITE) == WAIT_OBJECT_0) return WatchOutcome::kHostEnded;
  ReporterLog(L"WaitForSingleObject failed on the host (%lu).\n", GetLastError());
  return WatchOutcome::kWaitFailed;
}

}  // namespace

WatchOutcome WatchHost(HANDLE host, HANDLE mutex) {
  if (mutex == nullptr) {
    ReporterLog(L"Without the shared mutex no crash can be handed over; waiting for the host to end.\n");
    return WaitForHostEnd(host);
  }

  // The mutex comes first: when both are signalled the wait reports it, and an owned mutex is
  // never left unnoticed.
  const HANDLE handles[] = {mutex, host};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  switch (result) {
    case WAIT_OBJECT_0:
      ReporterLog(L"The host released the shared mutex: a crash is handed over.\n");
      return WatchOutcome::kCrashHandedOver;
    case WAIT_ABANDONED_0:
      // Its owner thread ended without a hand-over. The mutex is of no further use: give it back.
      ReleaseMutex(mutex);
      ReporterLog(L"The shared mutex was abandoned: no crash was handed over; waiting for the host to end.\n");
      return WaitForHostEnd(host) == WatchOutcome::kHostEnded ? WatchOutcome::kMutexAbandoned
                                                              : WatchOutcome::kWaitFailed;
    case WAIT_OBJECT_0 + 1:
      return WatchOutcome::kHostEnded;
    default:
      ReporterLog(L"WaitForMultipleObjects failed (%lu, result %lu).\n", GetLastError(), result);
      return WatchOutcome::kWaitFailed;
  }
}

bool HostLeftACrash(HANDLE host, const std::wstring& temp_folder) {
  const DWORD code = HostExitCode(host);
  if (code == 0 || code == STILL_ACTIVE || temp_folder.empty()) return false;
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!GetProcessTimes(host, &created, &exited, &kernel, &user)) {
    ReporterLog(L"GetProcessTimes failed on the host (%lu).\n", GetLastError());
    return false;
  }
  // Looked up through the held temp folder, as every other piece of the crash's evidence is: a link
  // at the name, or a folder on the way re-pointed, is no evidence of this run.
  safefiles::Folder temp;
  if (!safefiles::OpenVerifiedFolder(temp_folder, false, &temp)) {
    ReporterLog(L"The temp folder [%ls] could not be verified (%lu); no evidence is taken from it.\n",
                temp_folder.c_str(), GetLastError());
    return false;
  }
  const UniqueFile evidence(nofollow::OpenRelative(temp.handle(), kCrashEvidenceFileNameWide, FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                   nofollow::kRelativeOpen, nofollow::kFileEntry));
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!evidence.valid()) return false;
  if (!nofollow::IsEntryItself(evidence.get(), temp.handle(), kCrashEvidenceFileNameWide, false) ||
      !GetFileInformationByHandle(evidence.get(), &info)) {
    ReporterLog(L"The evidence file in [%ls] is not itself (%lu): no evidence.\n", temp_folder.c_str(), GetLastError());
    return false;
  }
  // Made anew on every crash: its last write is the crash, whatever the file system keeps as creation.
  if (CompareFileTime(&info.ftLastWriteTime, &created) <= 0) {
    ReporterLog(L"The host ended with code 0x%08lX; its evidence file is older than the host.\n", code);
    return false;
  }
  ReporterLog(L"The host ended with code 0x%08lX after leaving its evidence file, without a hand-over: "
              L"reporting what it left, without a dump.\n", code);
  return true;
}

DWORD HostExitCode(HANDLE host) {
  DWORD code = 0;
  if (!GetExitCodeProcess(host, &code)) {
    ReporterLog(L"GetExitCodeProcess failed on the host (%lu).\n", GetLastError());
    return 0;
  }
  return code;
}

std::wstring HostImagePath(HANDLE host) {
  wchar_t path[32768] = {};
  DWORD length = static_cast<DWORD>(sizeof path / sizeof path[0]);
  if (!QueryFullProcessImageNameW(host, 0, path, &length)) return {};
  return std::wstring(path, length);
}

bool OwnedMutex::Release() {
  if (mutex_ == nullptr) return true;
  const HANDLE mutex = mutex_;
  mutex_ = nullptr;
  if (ReleaseMutex(mutex)) {
    ReporterLog(L"Released the shared mutex to the host.\n");
    return true;
  }
  ReporterLog(L"ReleaseMutex failed on the shared mutex (%lu).\n", GetLastError());
  return false;
}
