// Reading the crash out of the host's memory and writing its dump with MiniDumpWriteDump.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <string>

#include "crash_exception_info.h"

struct HostException {
  bool info_read = false;    // the 32-byte CrashExceptionInfo was read whole
  CrashExceptionInfo info = {};
  bool record_read = false;  // the EXCEPTION_RECORD it points to was read
  DWORD code = 0;            // ExceptionCode of that record
  DWORD flags = 0;           // ExceptionFlags
  uint64_t address = 0;      // ExceptionAddress, in the host
  std::string problem;       // UTF-8; what could not be read, or what looked wrong
};

// Reads CrashExceptionInfo at `address` in `host`, then the exception record it names. Failures
// (logged) leave the flags false and say why in `problem`.
HostException ReadHostException(HANDLE host, uint64_t address);

enum class DumpKind { kMini, kFull };

struct DumpResult {
  bool written = false;
  DWORD flags = 0;    // the MINIDUMP_TYPE that was written
  DWORD error = 0;    // the last failure's Windows error
  bool with_exception = false;  // the dump has the exception stream of the crashing thread
  uint64_t size = 0;
};

// The writing call itself: dbghelp's MiniDumpWriteDump (null: the system folder's, see
// dbghelp_functions.h), or a stand-in of the same type.
using MiniDumpWriter = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                     PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// What is added to the written dump for crash servers: the modules' CodeView records and, in a full
// dump, the threads' stacks' places (module_records.h); the threads' names, the process times and a
// raised failure's reason (process_streams.h). Left out, all or the last three, only to measure
// their cost.
enum class DumpRecords { kForServers, kWithoutProcessStreams, kAsDbghelpWrote };

// Writes a dump of `host` (`host_pid`) into `file`, a new file opened for reading and writing
// (`path` names it in the log). With a readable exception record the dump carries the crashing
// thread's exception, read by dbghelp from the host (ClientPointers). A richer set of flags is
// tried first and a plain one, over an emptied file, if dbghelp refuses it; when dbghelp takes
// neither with the exception pointers, both are tried once more without them. The dump runs in an
// empty symbol session of its own, which spares dbghelp reading every module's symbols and unwind
// tables, and the unwind data of the threads' functions is added to the written dump
// (unwind_data.h), the memory list's overlapping ranges joined; then the records of `records`.
// dbghelp's calls are serialised within the process. On failure the file is left empty for the
// caller to remove; the error is logged and returned.
DumpResult WriteHostDump(HANDLE host, DWORD host_pid, const HostException& exception, DumpKind kind, HANDLE file,
                         const std::wstring& path, MiniDumpWriter writer = nullptr,
                         DumpRecords records = DumpRecords::kForServers);
