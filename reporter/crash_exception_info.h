// The 32-byte exception record that the host fills on a crash; the reporter reads it out of the
// host's memory at the address given by "--exception_info_addr".
#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian, packed: the first 16 bytes have the layout of MINIDUMP_EXCEPTION_INFORMATION (with
// its 4-byte packing), the last 16 are the host's EXCEPTION_POINTERS.
#pragma pack(push, 1)
struct CrashExceptionInfo {
  uint32_t ThreadId;           // the crashing thread of the host
  uint64_t ExceptionPointers;  // host address of ExceptionRecord below (this record's address + 16)
  uint32_t ClientPointers;     // 1: every address here is one of the host's address space
  uint64_t ExceptionRecord;    // host address of the EXCEPTION_RECORD
  uint64_t ContextRecord;      // host address of the CONTEXT
};
#pragma pack(pop)

static_assert(sizeof(CrashExceptionInfo) == 32, "CrashExceptionInfo crosses processes: 32 bytes");
static_assert(offsetof(CrashExceptionInfo, ThreadId) == 0, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ExceptionPointers) == 4, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ClientPointers) == 12, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ExceptionRecord) == 16, "CrashExceptionInfo layout");
static_assert(offsetof(CrashExceptionInfo, ContextRecord) == 24, "CrashExceptionInfo layout");
