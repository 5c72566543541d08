#include "hash_file.h"

#include <bcrypt.h>

#include "failure_codes.h"
#include "heap_block.h"
#include "log_message.h"
#include "unique_handle.h"

namespace {

constexpr wchar_t kHashAlgorithm[] = L"MD5";
constexpr wchar_t kObjectLengthProperty[] = L"ObjectLength";
constexpr wchar_t kDigestLengthProperty[] = L"HashDigestLength";
constexpr DWORD kReadChunk = 4096;  // bytes per read: memory use does not grow with the file

bool ReadProperty(BCRYPT_ALG_HANDLE provider, const wchar_t* name, DWORD& value) {
  ULONG written = 0;
  return BCRYPT_SUCCESS(BCryptGetProperty(provider, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0));
}

}  // namespace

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
