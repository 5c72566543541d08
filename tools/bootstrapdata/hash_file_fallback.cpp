// Stand-in for the launcher's HashFile, CNG "MD5" with the launcher's failure codes and log lines.
// It goes away when launcher/digests.cpp lands: hash_file.h then includes "digests.h" and the
// CMakeLists of this folder drops this file.
#include <windows.h>
#include <bcrypt.h>

#include "failure.h"
#include "hash_file.h"

namespace {

constexpr uint32_t kHashFailure = 0xFFFFFFFE;
constexpr DWORD kMd5DigestLength = 16;
constexpr DWORD kReadChunk = 4096;  // the file is read in chunks of this size, whatever its length

}  // namespace

uint32_t HashFile(const wchar_t* path, uint8_t* digestOut) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&provider, BCRYPT_MD5_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    LogMessage("BCryptOpenAlgorithmProvider ERROR (%u).\n", GetLastError());
    return kHashFailure;
  }
  DWORD object_length = 0;
  DWORD property_size = 0;
  status = BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                             sizeof object_length, &property_size, 0);
  if (!BCRYPT_SUCCESS(status)) {
    LogMessage("BCryptGetProperty ERROR (%u).\n", GetLastError());
    BCryptCloseAlgorithmProvider(provider, 0);
    return kHashFailure;
  }
  HANDLE heap = GetProcessHeap();
  void* hash_object = HeapAlloc(heap, 0, object_length);
  if (hash_object == nullptr) {
    BCryptCloseAlgorithmProvider(provider, 0);
    return kFailureNoMemory;
  }
  // Every later failure releases the hash object and closes the provider on its way out.
  auto fail = [&](BCRYPT_HASH_HANDLE hash, HANDLE file) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (hash != nullptr) BCryptDestroyHash(hash);
    HeapFree(heap, 0, hash_object);
    BCryptCloseAlgorithmProvider(provider, 0);
    return kHashFailure;
  };
  DWORD digest_length = 0;
  status = BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digest_length),
                             sizeof digest_length, &property_size, 0);
  if (!BCRYPT_SUCCESS(status)) {
    LogMessage("BCryptGetProperty ERROR (%u).\n", GetLastError());
    return fail(nullptr, INVALID_HANDLE_VALUE);
  }
  if (digest_length != kMd5DigestLength) return fail(nullptr, INVALID_HANDLE_VALUE);

  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(provider, &hash, static_cast<PUCHAR>(hash_object), object_length, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    LogMessage("BCryptCreateHash ERROR (%u).\n", GetLastError());
    return fail(nullptr, INVALID_HANDLE_VALUE);
  }
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LogMessage("Failed to open %ls (%u).\n", path, error);
    SetLastError(error);
    return fail(hash, INVALID_HANDLE_VALUE);
  }
  UCHAR chunk[kReadChunk];
  DWORD bytes_read = 0;
  // A failing read ends the data like the end of the file.
  while (ReadFile(file, chunk, kReadChunk, &bytes_read, nullptr) && bytes_read != 0) {
    status = BCryptHashData(hash, chunk, bytes_read, 0);
    if (!BCRYPT_SUCCESS(status)) {
      LogMessage("BCryptHashData ERROR (%u).\n", GetLastError());
      return fail(hash, file);
    }
  }
  status = BCryptFinishHash(hash, digestOut, kMd5DigestLength, 0);
  if (!BCRYPT_SUCCESS(status)) {
    LogMessage("BCryptFinishHash ERROR (%u).\n", GetLastError());
    return fail(hash, file);
  }
  CloseHandle(file);
  BCryptDestroyHash(hash);
  HeapFree(heap, 0, hash_object);
  BCryptCloseAlgorithmProvider(provider, 0);
  return kRunComplete;
}
