// Hashes one file with the launcher's HashFile and prints "<milliseconds> <peak working set bytes>
// <md5 hex>" on one line; run.sh compares it with md5sum and with a 1 KiB file. With "--memory N"
// it instead hashes N MiB already in memory (one block of the size HashFile reads, hashed N times)
// through the same CNG calls and prints "<milliseconds>": MD5's own speed here, with no reading.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "bcrypt_functions.h"
#include "digests.h"
#include "hash_file.h"

namespace {

double Milliseconds(const LARGE_INTEGER& began, const LARGE_INTEGER& ended) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(ended.QuadPart - began.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int HashMemory(int mebibytes) {
  const BcryptFunctions* cng = Bcrypt();
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (cng == nullptr || !BCRYPT_SUCCESS(cng->BCryptOpenAlgorithmProvider(&provider, L"MD5", nullptr, 0))) return 1;
  std::vector<UCHAR> block(kHashReadBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<UCHAR>(i * 131);
  UCHAR digest[kDigestSize];
  LARGE_INTEGER began, ended;
  QueryPerformanceCounter(&began);
  bool hashed = BCRYPT_SUCCESS(cng->BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  for (int i = 0; hashed && i < mebibytes; ++i) {
    hashed = BCRYPT_SUCCESS(cng->BCryptHashData(hash, block.data(), static_cast<ULONG>(block.size()), 0));
  }
  hashed = hashed && BCRYPT_SUCCESS(cng->BCryptFinishHash(hash, digest, sizeof digest, 0));
  QueryPerformanceCounter(&ended);
  if (hash != nullptr) cng->BCryptDestroyHash(hash);
  cng->BCryptCloseAlgorithmProvider(provider, 0);
  if (!hashed) return 1;
  printf("%.3f\n", Milliseconds(began, ended));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"--memory") == 0) return HashMemory(_wtoi(argv[2]));
  if (argc != 2) {
    fprintf(stderr, "usage: hash_file_bench.exe FILE | --memory MIB\n");
    return 2;
  }
  uint8_t digest[kDigestSize];
  LARGE_INTEGER began, ended;
  QueryPerformanceCounter(&began);
  const uint32_t code = HashFile(argv[1], digest);
  QueryPerformanceCounter(&ended);
  if (code != 0) {
    fprintf(stderr, "HashFile failed with %u\n", code);
    return 1;
  }
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  const double milliseconds = Milliseconds(began, ended);
  printf("%.3f %llu ", milliseconds, static_cast<unsigned long long>(memory.PeakWorkingSetSize));
  for (uint8_t byte : digest) printf("%02x", byte);
  printf("\n");
  return 0;
}
