#include "digests.h"

#include <bcrypt.h>

#include <cstring>
#include <cwchar>

#include "driver_service.h"
#include "failure.h"
#include "launcher_folder.h"
#include "no_follow_file.h"

HANDLE verified_game_file = INVALID_HANDLE_VALUE;

namespace {

constexpr uint32_t kFailureDigest = kFailureCrashHandlerSetup;  // -2: a digest or the service configuration failed
constexpr wchar_t kHashAlgorithm[] = L"MD5";
constexpr wchar_t kObjectLengthProperty[] = L"ObjectLength";
constexpr wchar_t kDigestLengthProperty[] = L"HashDigestLength";
constexpr DWORD kReadChunk = 4096;          // bytes per read: memory use does not grow with the file
constexpr size_t kGamePathCapacity = 32767;  // wide characters, as the launch joins the same path

// Keeps the thread's last error across a clean-up, so that the caller still records the failure's own.
class LastErrorKept {
 public:
  LastErrorKept() : error_(GetLastError()) {}
  ~LastErrorKept() { SetLastError(error_); }

 private:
  DWORD error_;
};

// Owners of what one hashing or one verification acquires; each gives it back on every return.
class HeapBlock {
 public:
  explicit HeapBlock(SIZE_T size) : data_(HeapAlloc(GetProcessHeap(), 0, size)) {}
  ~HeapBlock() {
    LastErrorKept kept;
    if (data_ != nullptr) HeapFree(GetProcessHeap(), 0, data_);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  template <typename T>
  T* as() const { return static_cast<T*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* data_;
};

class Provider {
 public:
  Provider() = default;
  ~Provider() {
    LastErrorKept kept;
    if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE handle = nullptr;
};

class Hash {
 public:
  Hash() = default;
  ~Hash() {
    LastErrorKept kept;
    if (handle != nullptr) BCryptDestroyHash(handle);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  BCRYPT_HASH_HANDLE handle = nullptr;
};

class File {
 public:
  explicit File(HANDLE handle) : handle_(handle) {}
  ~File() {
    LastErrorKept kept;
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// Logs a line whose only value is the thread's last error and leaves that error in place.
void LogLastError(const char* format) {
  const DWORD error = GetLastError();
  LogMessage(format, error);
  SetLastError(error);
}

// Others may read the file while it is open, but not write, delete or rename it.
HANDLE OpenForHashing(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LogMessage("Failed to open %ls (%u).\n", path, error);
    SetLastError(error);
  }
  return file;
}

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

bool ReadProperty(BCRYPT_ALG_HANDLE provider, const wchar_t* name, DWORD& value) {
  ULONG written = 0;
  return BCRYPT_SUCCESS(BCryptGetProperty(provider, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0));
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

uint32_t HashOpenFile(HANDLE file, uint8_t (&digest_out)[kDigestSize]) {
  Provider provider;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider.handle, kHashAlgorithm, nullptr, 0))) {
    provider.handle = nullptr;
    LogLastError("BCryptOpenAlgorithmProvider ERROR (%u).\n");
    return kFailureDigest;
  }
  DWORD object_length = 0;
  if (!ReadProperty(provider.handle, kObjectLengthProperty, object_length)) {
    LogLastError("BCryptGetProperty ERROR (%u).\n");
    return kFailureDigest;
  }
  HeapBlock object(object_length);
  if (!object) return kFailureNoMemory;
  DWORD digest_length = 0;
  if (!ReadProperty(provider.handle, kDigestLengthProperty, digest_length)) {
    LogLastError("BCryptGetProperty ERROR (%u).\n");
    return kFailureDigest;
  }
  if (digest_length != kDigestSize) return kFailureDigest;

  // Declared after the object's memory, so the hash is destroyed before its memory is released.
  Hash hash;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider.handle, &hash.handle, object.as<UCHAR>(), object_length, nullptr, 0, 0))) {
    hash.handle = nullptr;
    LogLastError("BCryptCreateHash ERROR (%u).\n");
    return kFailureDigest;
  }
  UCHAR chunk[kReadChunk];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, chunk, kReadChunk, &read, nullptr) || read == 0) break;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.handle, chunk, read, 0))) {
      LogLastError("BCryptHashData ERROR (%u).\n");
      return kFailureDigest;
    }
  }
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.handle, digest_out, kDigestSize, 0))) {
    LogLastError("BCryptFinishHash ERROR (%u).\n");
    return kFailureDigest;
  }
  return kRunComplete;
}

uint32_t HashFile(const wchar_t* path, uint8_t (&digest_out)[kDigestSize]) {
  File file(OpenForHashing(path));
  if (file.get() == INVALID_HANDLE_VALUE) return kFailureDigest;
  return HashOpenFile(file.get(), digest_out);
}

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
  File game(OpenForHashing(game_file_path.as<wchar_t>()));
  if (game.get() == INVALID_HANDLE_VALUE) return kFailureDigest;
  uint8_t game_digest[kDigestSize];
  if (const uint32_t code = HashOpenFile(game.get(), game_digest)) return code;

  if (!IsAccepted(game_digest, bootstrap_data.game_digests, bootstrap_data.game_digest_count,
                  "Failed to match game digest index (%u).\n") ||
      !IsAccepted(driver_digest, bootstrap_data.driver_digests, bootstrap_data.driver_digest_count,
                  "Failed to match driver digest index (%u).\n")) {
    return kFailureDigestMismatch;
  }
  verified_game_file = game.release();
  return kRunComplete;
}

void ReleaseVerifiedGameFile() {
  if (verified_game_file != INVALID_HANDLE_VALUE) CloseHandle(verified_game_file);
  verified_game_file = INVALID_HANDLE_VALUE;
}
