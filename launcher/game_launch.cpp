#include "game_launch.h"

#include <cwchar>

#include "digests.h"
#include "failure.h"
#include "launch_token.h"
#include "launcher_folder.h"
#include "no_follow_file.h"

namespace {

// A process-heap block that is released on every path out of LaunchGame.
class HeapBuffer {
 public:
  explicit HeapBuffer(size_t bytes) : block_(HeapAlloc(GetProcessHeap(), 0, bytes)) {}
  ~HeapBuffer() {
    if (block_ != nullptr) HeapFree(GetProcessHeap(), 0, block_);
  }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  wchar_t* chars() const { return static_cast<wchar_t*>(block_); }

 private:
  void* block_;
};

// Appends to a terminated wide buffer; once it is full, further appends add nothing.
class LineWriter {
 public:
  LineWriter(wchar_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ != 0) buffer_[0] = L'\0';
  }
  void Put(wchar_t c) {
    if (length_ + 1 >= capacity_) return;
    buffer_[length_++] = c;
    buffer_[length_] = L'\0';
  }
  void Put(const wchar_t* text) {
    for (; *text != L'\0'; ++text) Put(*text);
  }
  void Put(wchar_t c, size_t count) {
    for (; count != 0; --count) Put(c);
  }

 private:
  wchar_t* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

bool NeedsQuotes(const wchar_t* argument) { return *argument == L'\0' || wcspbrk(argument, L" \t\"") != nullptr; }

// The rules CommandLineToArgvW and the C runtime reverse: inside quotes, backslashes count only
// before a quote, so they are doubled there and the quote itself is escaped.
void PutArgument(LineWriter& line, const wchar_t* argument) {
  if (!NeedsQuotes(argument)) {
    line.Put(argument);
    return;
  }
  line.Put(L'"');
  size_t backslashes = 0;
  for (const wchar_t* c = argument; *c != L'\0'; ++c) {
    if (*c == L'\\') {
      ++backslashes;
      continue;
    }
    line.Put(L'\\', *c == L'"' ? backslashes * 2 + 1 : backslashes);
    backslashes = 0;
    line.Put(*c);
  }
  line.Put(L'\\', backslashes * 2);
  line.Put(L'"');
}

// The program name is read by a rule of its own: it ends at the next quote and backslashes are
// plain characters. A path cannot hold a quote, so quotes around it are all it needs.
void PutProgramName(LineWriter& line, const wchar_t* game_path) {
  const bool quoted = *game_path == L'\0' || wcspbrk(game_path, L" \t") != nullptr;
  if (quoted) line.Put(L'"');
  line.Put(game_path);
  if (quoted) line.Put(L'"');
}

// True when the image of the suspended `process` is the file held in `verified`: the same volume
// serial number and file index. `buffer` (`capacity` characters) takes the image's path.
bool RunsTheVerifiedFile(HANDLE process, HANDLE verified, wchar_t* buffer, DWORD capacity) {
  DWORD length = capacity;
  if (!QueryFullProcessImageNameW(process, 0, buffer, &length)) return false;
  const HANDLE image = CreateFileW(buffer, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (image == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION started = {};
  BY_HANDLE_FILE_INFORMATION held = {};
  const bool same = GetFileInformationByHandle(image, &started) && GetFileInformationByHandle(verified, &held) &&
                    started.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                    started.nFileIndexHigh == held.nFileIndexHigh && started.nFileIndexLow == held.nFileIndexLow;
  CloseHandle(image);
  return same;
}

}  // namespace

void BuildGameCommandLine(const wchar_t* game_path, const wchar_t* const* forwarded_args, int forwarded_count,
                          wchar_t* buffer, size_t capacity) {
  LineWriter line(buffer, capacity);
  PutProgramName(line, game_path);
  for (int i = 0; i < forwarded_count; ++i) {
    line.Put(L' ');
    PutArgument(line, forwarded_args[i]);
  }
  line.Put(L' ');
  line.Put(kLaunchToken);
}

uint32_t ChooseLaunchFailure(DWORD error, const wchar_t* application_path,
                             bool (*has_run_as_admin_layer)(const wchar_t*)) {
  if (error == kElevationRequiredError && has_run_as_admin_layer(application_path)) return kFailureNeedsElevation;
  return kFailureGameNotCreated;
}

uint32_t LaunchGame(const wchar_t* game_path, const wchar_t* const* forwarded_args, int forwarded_count) {
  constexpr size_t kBufferBytes = kLaunchBufferChars * sizeof(wchar_t);
  HeapBuffer command_line(kBufferBytes);
  if (command_line.chars() == nullptr) return kFailureNoMemory;
  HeapBuffer application_path(kBufferBytes);
  if (application_path.chars() == nullptr) return kFailureNoMemory;

  HeapBuffer start_path(kBufferBytes);
  if (start_path.chars() == nullptr) return kFailureNoMemory;
  HeapBuffer start_folder(kBufferBytes);
  if (start_folder.chars() == nullptr) return kFailureNoMemory;

  JoinLauncherFolder(game_path, application_path.chars(), kLaunchBufferChars);
  BuildGameCommandLine(game_path, forwarded_args, forwarded_count, command_line.chars(), kLaunchBufferChars);

  // The program started is the verified file: it is started from the held file's own final path,
  // which no folder re-pointed since the verification leads elsewhere, and its image is compared
  // with the held file before it runs. Without a held file, the joined path is started.
  const HANDLE verified = verified_game_file;
  const wchar_t* program = application_path.chars();
  if (verified != INVALID_HANDLE_VALUE &&
      nofollow::FinalPathOf(verified, start_path.chars(), static_cast<DWORD>(kLaunchBufferChars))) {
    program = start_path.chars();
  }

  // The game gets the launcher's environment, and the launcher's held folder as its working folder:
  // the inherited one is a path that may lead elsewhere by now (a link re-pointed since the start).
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const DWORD creation = verified != INVALID_HANDLE_VALUE ? CREATE_SUSPENDED : 0;
  DWORD error = ERROR_SUCCESS;
  if (!LauncherFolderFinalPath(start_folder.chars(), static_cast<DWORD>(kLaunchBufferChars))) {
    error = GetLastError();
  } else if (CreateProcessW(program, command_line.chars(), nullptr, nullptr, FALSE, creation, nullptr,
                            start_folder.chars(), &startup, &process)) {
    const bool verified_image =
        verified == INVALID_HANDLE_VALUE ||
        RunsTheVerifiedFile(process.hProcess, verified, start_path.chars(), static_cast<DWORD>(kLaunchBufferChars));
    if (verified_image && (creation == 0 || ResumeThread(process.hThread) != static_cast<DWORD>(-1))) {
      LogMessage("Success launching \"%ls\"\n", command_line.chars());
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
      return kStepDone;
    }
    // Another program than the verified one: it never runs.
    error = verified_image ? GetLastError() : nofollow::kLinkRefusedError;
    TerminateProcess(process.hProcess, kFailureGameNotCreated);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } else {
    error = GetLastError();
  }

  LogMessage("Failed to start game process (%u): \"%ls\" \"%ls\".\n", error, application_path.chars(),
             command_line.chars());
  const uint32_t code = ChooseLaunchFailure(error, application_path.chars(), HasRunAsAdminLayer);
  // The caller records the thread's last error: keep it the start's, not the registry's or the log's.
  SetLastError(error);
  return code;
}

namespace {

constexpr wchar_t kLayersKeyPath[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr wchar_t kRunAsAdminLayer[] = L"RUNASADMIN";

constexpr DWORD kValueNameChars = 16383;  // the longest value name the registry allows
constexpr DWORD kValueDataBytes = 4096;   // larger data ends the scan of its hive

struct LayersHive {
  HKEY root;
  const wchar_t* display_name;
};
const LayersHive kLayersHives[] = {
    {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
};

wchar_t value_name[kValueNameChars + 1];
// One character more than is offered, so that data filling the offer still ends in a terminator.
wchar_t value_data[kValueDataBytes / sizeof(wchar_t) + 1];

}  // namespace

bool HasRunAsAdminLayer(const wchar_t* application_path) {
  bool found = false;
  for (const LayersHive& hive : kLayersHives) {
    HKEY key = nullptr;
    if (RegOpenKeyW(hive.root, kLayersKeyPath, &key) != ERROR_SUCCESS) continue;
    for (DWORD index = 0;; ++index) {
      DWORD name_chars = kValueNameChars;
      DWORD data_bytes = kValueDataBytes;
      if (RegEnumValueW(key, index, value_name, &name_chars, nullptr, nullptr, reinterpret_cast<BYTE*>(value_data),
                        &data_bytes) != ERROR_SUCCESS) {
        break;
      }
      // The data ends at its own terminator or at its reported size: nothing of an earlier value counts.
      value_data[data_bytes / sizeof(wchar_t)] = L'\0';
      if (wcsstr(value_name, application_path) != nullptr && wcsstr(value_data, kRunAsAdminLayer) != nullptr) {
        LogMessage("AppCompatFlags [%ls] (%ls) - (%ls)\n", hive.display_name, value_name, value_data);
        found = true;
      }
    }
    RegCloseKey(key);
  }
  if (!found) LogMessage("AppCompatFlags - no matches\n");
  return found;
}
