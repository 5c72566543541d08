#include "digests.h"

#include <bcrypt.h>

#include <cstring>

#include "driver_service.h"
#include "failure.h"
#include "last_error.h"
#include "launcher_folder.h"
#include "unique_handle.h"

HANDLE verified_game_file = INVALID_HANDLE_VALUE;

namespace {

constexpr wchar_t kHashAlgorithm[] = L"MD5";
constexpr wchar_t kObjectLengthProperty[] = L"ObjectLength";
constexpr wchar_t kDigestLengthProperty[] = L"HashDigestLength";
constexpr DWORD kReadChunk = 4096;          // bytes per read: memory use does not grow with the file
constexpr size_t kGamePathCapacity = 32767;  // wide characters, as the launch joins the same path

// The heap memory of one hashing or one verification, given back on every return.
class HeapBlock {
 public:
  explicit HeapBlock(SIZE_T size) : data_(HeapAlloc(GetProcessHeap(), 0, size)) {}
  ~HeapBlock() {
    const LastErrorKeeper keep_last_error;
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
  UniqueAlgorithm provider;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(provider.address(), kHashAlgorithm, nullptr, 0))) {
    *provider.address() = nullptr;
    LogLastError("BCryptOpenAlgorithmProvider ERROR (%u).\n");
    return kFailureDigest;
  }
  DWORD object_length = 0;
  if (!ReadProperty(provider.get(), kObjectLengthProperty, object_length)) {
    LogLastError("BCryptGetProperty ERROR (%u).\n");
    return kFailureDigest;
  }
  HeapBlock object(object_length);
  if (!object) return kFailureNoMemory;
  DWORD digest_length = 0;
  if (!ReadProperty(provider.get(), kDigestLengthProperty, digest_length)) {
    LogLastError("BCryptGetProperty ERROR (%u).\n");
    return kFailureDigest;
  }
  if (digest_length != kDigestSize) return kFailureDigest;

  // Declared after the object's memory, so the hash is destroyed before its memory is released.
  UniqueHash hash;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider.get(), hash.address(), object.as<UCHAR>(), object_length, nullptr, 0, 0))) {
    *hash.address() = nullptr;
    LogLastError("BCryptCreateHash ERROR (%u).\n");
    return kFailureDigest;
  }
  UCHAR chunk[kReadChunk];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, chunk, kReadChunk, &read, nullptr) || read == 0) break;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), chunk, read, 0))) {
      LogLastError("BCryptHashData ERROR (%u).\n");
      return kFailureDigest;
    }
  }
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest_out, kDigestSize, 0))) {
    LogLastError("BCryptFinishHash ERROR (%u).\n");
    return kFailureDigest;
  }
  return kStepDone;
}

uint32_t HashFile(const wchar_t* path, uint8_t (&digest_out)[kDigestSize]) {
  UniqueFile file(OpenForHashing(path));
  if (!file) return kFailureDigest;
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
  UniqueFile game(OpenForHashing(game_file_path.as<wchar_t>()));
  if (!game) return kFailureDigest;
  uint8_t game_digest[kDigestSize];
  if (const uint32_t code = HashOpenFile(game.get(), game_digest)) return code;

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
