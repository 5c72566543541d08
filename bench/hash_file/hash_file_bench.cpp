// Hashes one file with the launcher's HashFile and prints "<milliseconds> <peak working set bytes>
// <md5 hex>" on one line; run.sh compares it with md5sum and with a 1 KiB file.
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "digests.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hash_file_bench.exe FILE\n");
    return 2;
  }
  uint8_t digest[kDigestSize];
  LARGE_INTEGER frequency, began, ended;
  QueryPerformanceFrequency(&frequency);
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
  const double milliseconds = 1000.0 * static_cast<double>(ended.QuadPart - began.QuadPart) / static_cast<double>(frequency.QuadPart);
  printf("%.3f %llu ", milliseconds, static_cast<unsigned long long>(memory.PeakWorkingSetSize));
  for (uint8_t byte : digest) printf("%02x", byte);
  printf("\n");
  return 0;
}
