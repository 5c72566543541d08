// stack_smash.exe stack|fortify LENGTH: overruns a 16-byte buffer on the stack by copying LENGTH
// bytes into it, byte by byte (the stack protector's check at the function's return) or with
// memcpy (the fortified call's check before it copies). Built like the shipped programs.
// stack_smash.exe guard FILE: announces the stack protector's guard, in hexadecimal, in FILE.
#include <windows.h>

#include <cstring>
#include <cstdio>
#include <cwchar>

#include "announce_file.h"

extern "C" void* __stack_chk_guard;

namespace {

constexpr size_t kBufferSize = 16;

__attribute__((noinline)) int CopyByteByByte(const char* source, size_t length) {
  char buffer[kBufferSize];
  volatile char* target = buffer;
  for (size_t i = 0; i < length; ++i) target[i] = source[i];
  return buffer[0];
}

__attribute__((noinline)) int CopyWithMemcpy(const char* source, size_t length) {
  char buffer[kBufferSize];
  memcpy(buffer, source, length);
  return buffer[0];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  if (wcscmp(argv[1], L"guard") == 0) {
    char text[32] = {};
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(__stack_chk_guard)));
    return announce::Announce(argv[2], text) ? 0 : 1;
  }
  const size_t length = wcstoul(argv[2], nullptr, 10);
  static char source[4096];
  if (length > sizeof source) return 2;
  memset(source, 'x', sizeof source);
  if (wcscmp(argv[1], L"stack") == 0) return CopyByteByByte(source, length) == 'x' ? 0 : 1;
  if (wcscmp(argv[1], L"fortify") == 0) return CopyWithMemcpy(source, length) == 'x' ? 0 : 1;
  return 2;
}
