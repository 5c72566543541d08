#include "digests.h"

#include <cstring>
#include <cwchar>

#include "driver_service.h"
#include "failure.h"
#include "handover.h"
#include "hash_file.h"
#include "heap_block.h"
#include "launcher_folder.h"
#include "no_follow_file.h"
#include "unique_handle.h"

HANDLE verified_game_file = INVALID_HANDLE_VALUE;

namespace {

constexpr size_t kGamePathCapacity = 32767;  // wide characters, as the launch joins the same path

// The game's joined path leaves the launcher's folder ("..\\elsewhere\\game.exe"): its normalised
// full path is not below the folder. Refused as a game that does not open, with this error.
constexpr DWORD kOutsideFolderError = ERROR_BAD_PATHNAME;  // 161

// True when the normalised full path of `joined` lies below the launcher's folder; `full` and
// `folder` are buffers of kGamePathCapacity characters.
bool StaysInLauncherFolder(const wchar_t* joined, wchar_t* full, wchar_t* folder) {
  JoinLauncherFolder(L"", folder, kGamePathCapacity);
  const DWORD length = GetFullPathNameW(joined, static_cast<DWORD>(kGamePathCapacity), full, nullptr);
  if (length == 0 || length >= kGamePathCapacity) return false;
  return nofollow::IsSameOrInsideFolder(full, folder) && wcslen(full) > wcslen(folder);
}

// A game file that is one of the launcher's own programs, refused with this error.
constexpr DWORD kOwnProgramError = ERROR_ACCESS_DENIED;  // 5

bool IsSameFile(const BY_HANDLE_FILE_INFORMATION& a, const wchar_t* path) {
  const UniqueFile other(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION b = {};
  return other.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(other.get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// True when the opened `game` is the running launcher's image or the crash reporter beside it;
// `path` is a buffer of kGamePathCapacity characters. A file that cannot be compared counts as one.
bool IsOwnProgram(HANDLE game, wchar_t* path) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(game, &info)) return true;
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(kGamePathCapacity));
  if (length == 0 || length >= kGamePathCapacity || IsSameFile(info, path)) return true;
  JoinLauncherFolder(kCrashReporterFileNameWide, path, kGamePathCapacity);
  return IsSameFile(info, path);
}

// Compares `digest` with the first `count` accepted entries, never more than the table's slots,
// and logs `mismatch_line` with the index of each unequal entry before the first equal one.
bool IsAccepted(const uint8_t (&digest)[kDigestSize], const uint8_t (&table)[kDigestSlots][kDigestSize],
                uint64_t count, const char* mismatch_line) {
  const size_t compared = count < kDigestSlots ? static_cast<size_t>(count) : kDigestSlots;
  for (size_t i = 0; i < compared; ++i) {
    if (memcmp(digest, table[i], kDigestSize) == 0) return true;
    LogMessage(mismatch_line, static_cast<unsigned>(i));
  }
  return false;
}

}  // namespace

uint32_t VerifyDigests(const wchar_t* game_path) {
  ReleaseVerifiedGameFile();

  DWORD needed = 0;
  if (QueryServiceConfigW(driver_service_handle, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    LogLastError("Failed to read config file (%u).\n");
    return kFailureDigest;
  }
  HeapBlock config(needed);
  if (!config) return kFailureNoMemory;
  if (!QueryServiceConfigW(driver_service_handle, config.as<QUERY_SERVICE_CONFIGW>(), needed, &needed)) {
    LogLastError("Failed to query service config (%u).\n");
    return kFailureDigest;
  }

  // The driver's path is hashed exactly as stored: no expansion, no normalisation.
  const wchar_t* driver_path = config.as<QUERY_SERVICE_CONFIGW>()->lpBinaryPathName;
  uint8_t driver_digest[kDigestSize];
  if (const uint32_t code = HashFile(driver_path != nullptr ? driver_path : L"", driver_digest)) return code;

  // The game is hashed where the launch will start it, beside the launcher, not in the current directory.
  HeapBlock game_file_path(kGamePathCapacity * sizeof(wchar_t));
  if (!game_file_path) return kFailureNoMemory;
  JoinLauncherFolder(game_path, game_file_path.as<wchar_t>(), kGamePathCapacity);
  {
    HeapBlock full(kGamePathCapacity * sizeof(wchar_t));
    HeapBlock folder(kGamePathCapacity * sizeof(wchar_t));
    if (!full || !folder) return kFailureNoMemory;
    if (!StaysInLauncherFolder(game_file_path.as<wchar_t>(), full.as<wchar_t>(), folder.as<wchar_t>())) {
      LogMessage("Failed to open %ls (%u).\n", game_file_path.as<wchar_t>(), static_cast<unsigned>(kOutsideFolderError));
      SetLastError(kOutsideFolderError);
      return kFailureDigest;
    }
  }
  UniqueFile game(OpenForHashing(game_file_path.as<wchar_t>()));
  if (!game) return kFailureDigest;
  {
    HeapBlock own(kGamePathCapacity * sizeof(wchar_t));
    if (!own) return kFailureNoMemory;
    if (IsOwnProgram(game.get(), own.as<wchar_t>())) {
      LogMessage("Failed to open %ls (%u).\n", game_file_path.as<wchar_t>(), static_cast<unsigned>(kOwnProgramError));
      SetLastError(kOwnProgramError);
      return kFailureDigest;
    }
  }
  uint8_t game_digest[kDigestSize];
  if (const uint32_t code = HashOpenFile(game.get(), game_file_path.as<wchar_t>(), game_digest)) return code;

  if (!IsAccepted(game_digest, bootstrap_data.game_digests, bootstrap_data.game_digest_count,
                  "Failed to match game digest index (%u).\n") ||
      !IsAccepted(driver_digest, bootstrap_data.driver_digests, bootstrap_data.driver_digest_count,
                  "Failed to match driver digest index (%u).\n")) {
    return kFailureDigestMismatch;
  }
  verified_game_file = game.release();
  return kStepDone;
}

void ReleaseVerifiedGameFile() {
  if (verified_game_file != INVALID_HANDLE_VALUE) CloseHandle(verified_game_file);
  verified_game_file = INVALID_HANDLE_VALUE;
}
