#include "stages/second_stage.h"

#include <cwchar>
#include <vector>

#include "log/reporter_log.h"
#include "quote_argument.h"
#include "stages/player_token.h"

namespace {

// The pipe's buffer: the whole hand-off fits, so that its write never waits for the second stage.
constexpr DWORD kPipeBufferBytes = 64 * 1024;

// This program's image, held from the first stage's start (HoldOwnImage).
HANDLE own_image = INVALID_HANDLE_VALUE;
std::wstring own_image_path;

std::wstring ModulePath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  return path;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first = {}, second = {};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Whether the held path still names the held image itself (not a link, not another file put there).
bool PathIsStillOwnImage() {
  const UniqueFile now(CreateFileW(own_image_path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!now) return false;
  if (SameFile(now.get(), own_image)) return true;
  SetLastError(ERROR_FILE_INVALID);
  return false;
}

SecondStage Failed(const wchar_t* call) {
  SecondStage stage;
  stage.error = GetLastError();
  stage.failed_call = call;
  ReporterLog(L"%ls failed for the second stage (%lu); it does not start, and nothing of its work is done here.\n",
              call, stage.error);
  return stage;
}

// An inheritable copy of `handle`, for the handle list.
UniqueHandle InheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

// The attribute list that restricts inheritance to `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()));
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
};

}  // namespace

bool HoldOwnImage() {
  own_image_path = ModulePath();
  if (own_image_path.empty()) {
    ReporterLog(L"GetModuleFileNameW failed for this program's image (%lu).\n", GetLastError());
    return false;
  }
  // Open for reading and shared for reading (and so for running) only: nobody renames, replaces or
  // writes it meanwhile. (An open for attributes alone would take no part in the sharing.)
  own_image = CreateFileW(own_image_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (own_image == INVALID_HANDLE_VALUE) {
    ReporterLog(L"CreateFileW failed for this program's image [%ls] (%lu).\n", own_image_path.c_str(), GetLastError());
    return false;
  }
  return true;
}

SecondStage StartSecondStage(StageHandOff handoff, const safefiles::Folder* folder) {
  if (own_image == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Failed(L"HoldOwnImage");
  }
  // Started from the held image's path only while that path names it.
  if (!PathIsStillOwnImage()) return Failed(L"PathIsStillOwnImage");
  const std::wstring& image = own_image_path;

  // Only the read end is inherited; the write end stays here, so that a second stage that ends
  // early makes the write fail rather than wait.
  UniqueHandle pipe_read, pipe_write;
  if (!CreatePipe(pipe_read.address(), pipe_write.address(), nullptr, kPipeBufferBytes)) return Failed(L"CreatePipe");
  if (!SetHandleInformation(pipe_read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return Failed(L"SetHandleInformation");
  }
  // The second stage ends with this one (EndWithFirstStage): it may wait on it, nothing more.
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &own, SYNCHRONIZE, TRUE, 0)) {
    return Failed(L"DuplicateHandle");
  }
  const UniqueHandle first_stage(own);
  handoff.first_stage = reinterpret_cast<uintptr_t>(first_stage.get());
  std::vector<HANDLE> inherited = {pipe_read.get(), first_stage.get()};
  UniqueHandle folder_copy;
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  UniqueHandle collected;
  if (handoff.work == StageWork::kNewReport) {
    folder_copy = InheritableCopy(folder->handle());
    if (!folder_copy) return Failed(L"DuplicateHandle");
    collected.reset(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    if (!collected) return Failed(L"CreateEventW");
    inherited.push_back(folder_copy.get());
    inherited.push_back(collected.get());
    handoff.report_folder = reinterpret_cast<uintptr_t>(folder_copy.get());
    handoff.collected_event = reinterpret_cast<uintptr_t>(collected.get());
  }
  const HandleList list(inherited);
  if (list.get() == nullptr) return Failed(L"UpdateProcThreadAttribute");

  const bool elevated = RunsElevated();
  UniqueHandle token;
  if (elevated) {
    token = MakePlayerToken();
    if (!token) return Failed(L"MakePlayerToken");
  }

  std::wstring line = QuoteArgument(image) + L" " + kStageOption + L" " + kSecondStageName + L" " + kHandOffOption +
                      L" " + std::to_wstring(reinterpret_cast<uintptr_t>(pipe_read.get()));
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list.get();
  PROCESS_INFORMATION process = {};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS;
  const BOOL created =
      elevated ? CreateProcessAsUserW(token.get(), image.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &startup.StartupInfo, &process)
               : CreateProcessW(image.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &startup.StartupInfo, &process);
  if (!created) return Failed(elevated ? L"CreateProcessAsUserW" : L"CreateProcessW");
  CloseHandle(process.hThread);

  SecondStage stage;
  stage.process.reset(process.hProcess);
  stage.pid = process.dwProcessId;
  stage.collected = std::move(collected);
  ReporterLog(L"Started the second stage %lu (%hs) with %ls.\n", stage.pid, StageWorkName(handoff.work),
              elevated ? L"the player's token (restricted, medium integrity)" : L"the token this stage has");
  // The second stage holds its copies now; these close with the scope.
  pipe_read.reset();
  const std::string text = EncodeHandOff(handoff);
  DWORD written = 0;
  if (!WriteFile(pipe_write.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    ReporterLog(L"WriteFile failed for the hand-off to the second stage %lu (%lu).\n", stage.pid, GetLastError());
  }
  return stage;
}

bool WaitUntilCollected(const SecondStage& stage) {
  const HANDLE handles[] = {stage.collected.get(), stage.process.get()};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, kFilesCollectedWaitMilliseconds);
  switch (result) {
    case WAIT_OBJECT_0:
      ReporterLog(L"The second stage %lu has collected the listed files and written the report.\n", stage.pid);
      return true;
    case WAIT_OBJECT_0 + 1:
      ReporterLog(L"The second stage %lu ended before it collected the listed files.\n", stage.pid);
      return false;
    case WAIT_TIMEOUT:
      ReporterLog(L"The second stage %lu did not collect the listed files within %lu ms; the host gets its mutex "
                  L"back all the same.\n", stage.pid, kFilesCollectedWaitMilliseconds);
      return false;
    default:
      ReporterLog(L"WaitForMultipleObjects failed on the second stage %lu (%lu).\n", stage.pid, GetLastError());
      return false;
  }
}

DWORD WaitForSecondStageEnd(const SecondStage& stage, DWORD bound_ms) {
  const DWORD result = WaitForSingleObject(stage.process.get(), bound_ms);
  if (result != WAIT_OBJECT_0) {
    ReporterLog(L"The second stage %lu has not ended within %lu ms (%lu); it ends with this stage.\n", stage.pid, bound_ms,
                result == WAIT_TIMEOUT ? 0ul : GetLastError());
    return STILL_ACTIVE;
  }
  DWORD code = STILL_ACTIVE;
  if (!GetExitCodeProcess(stage.process.get(), &code)) {
    ReporterLog(L"GetExitCodeProcess failed on the second stage %lu (%lu).\n", stage.pid, GetLastError());
    return STILL_ACTIVE;
  }
  ReporterLog(L"The second stage %lu ended with code %lu.\n", stage.pid, code);
  return code;
}

bool IsSecondStage(int count, const wchar_t* const* arguments, std::wstring* pipe) {
  bool second = false;
  for (int i = 1; i + 1 < count; ++i) {
    if (std::wcscmp(arguments[i], kStageOption) == 0 && std::wcscmp(arguments[i + 1], kSecondStageName) == 0) {
      second = true;
    }
    if (std::wcscmp(arguments[i], kHandOffOption) == 0) *pipe = arguments[i + 1];
  }
  return second;
}

bool ReceiveHandOff(const std::wstring& pipe, StageHandOff* handoff) {
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(pipe.c_str(), &end, 10);
  if (pipe.empty() || end == nullptr || *end != L'\0' || value == 0) return false;
  const UniqueHandle read(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
  if (GetFileType(read.get()) != FILE_TYPE_PIPE) return false;
  std::string text;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(read.get(), chunk, sizeof chunk, &got, nullptr) || got == 0) break;  // the first stage closed it
    text.append(chunk, got);
    if (text.size() > kMaxHandOffBytes) return false;
  }
  return DecodeHandOff(text, handoff);
}

namespace {

DWORD WINAPI FirstStageWatch(void* first_stage) {
  if (WaitForSingleObject(first_stage, INFINITE) == WAIT_OBJECT_0) {
    ReporterLog(L"The first stage has ended; this second stage ends with it.\n");
    TerminateProcess(GetCurrentProcess(), kExitFirstStageEnded);
  }
  return 0;
}

}  // namespace

void EndWithFirstStage(uint64_t first_stage) {
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(first_stage));
  if (handle == nullptr) return;
  const HANDLE thread = CreateThread(nullptr, 0, FirstStageWatch, handle, 0, nullptr);
  if (thread == nullptr) {
    ReporterLog(L"CreateThread failed for the first stage's watch (%lu).\n", GetLastError());
    return;
  }
  CloseHandle(thread);
}
