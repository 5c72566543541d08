// The crash exception record whose address the crash reporter receives on its command line
// ("--exception_info_addr"). The reporter reads it from the host's memory, so its layout is fixed
// byte for byte: little-endian, packed. The first 16 bytes have the layout of the debug-help
// record MINIDUMP_EXCEPTION_INFORMATION (4-byte packing); the last 16 are a copy of the crashing
// thread's EXCEPTION_POINTERS. Self-contained, so that a reporter program can include it too.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct CrashExceptionInfo {
  uint32_t ThreadId;           // the crashing thread
  uint64_t ExceptionPointers;  // address of ExceptionRecord below (offset 16 of this record)
  uint32_t ClientPointers;     // always 1: the addresses refer to the host's own address space
  uint64_t ExceptionRecord;    // copied from the caller's EXCEPTION_POINTERS
  uint64_t ContextRecord;      // copied from the caller's EXCEPTION_POINTERS
};
#pragma pack(pop)

static_assert(sizeof(CrashExceptionInfo) == 32, "CrashExceptionInfo crosses a process boundary");
static_assert(offsetof(CrashExceptionInfo, ThreadId) == 0, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ExceptionPointers) == 4, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ClientPointers) == 12, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ExceptionRecord) == 16, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ContextRecord) == 24, "CrashExceptionInfo layout");
