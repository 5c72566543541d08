#include "dump_writer.h"

#include <dbghelp.h>

#include "reporter_log.h"
#include "unique_handle.h"

namespace {

// MiniDumpWriteDump wants more than the watch handle holds: full query rights (and handle
// duplication for the handle list). A second handle is opened for it; the watch handle is the
// fallback.
constexpr DWORD kDumpAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE;

// Tried in order: the first that dbghelp takes is written.
constexpr DWORD kMiniDumpFlags[] = {
    MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules | MiniDumpWithHandleData |
        MiniDumpWithIndirectlyReferencedMemory,
    MiniDumpNormal,
};
constexpr DWORD kFullDumpFlags[] = {
    MiniDumpWithFullMemory | MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules |
        MiniDumpWithHandleData,
    MiniDumpWithFullMemory,
};

bool ReadExactly(HANDLE host, uint64_t address, void* buffer, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(host, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer, size, &got) &&
         got == size;
}

}  // namespace

HostException ReadHostException(HANDLE host, uint64_t address) {
  HostException exception;
  if (!ReadExactly(host, address, &exception.info, sizeof exception.info)) {
    const DWORD error = GetLastError();
    ReporterLog(L"ReadProcessMemory failed for CrashExceptionInfo at 0x%llX (%lu).\n",
                static_cast<unsigned long long>(address), error);
    exception.problem = "CrashExceptionInfo could not be read from the host (error " + std::to_string(error) + ")";
    exception.info = {};
    return exception;
  }
  exception.info_read = true;
  const CrashExceptionInfo& info = exception.info;
  if (info.ThreadId == 0 || info.ExceptionRecord == 0) {
    exception.problem = "CrashExceptionInfo is empty: the host did not fill it";
    return exception;
  }
  if (info.ExceptionPointers != address + offsetof(CrashExceptionInfo, ExceptionRecord) || info.ClientPointers != 1) {
    exception.problem = "CrashExceptionInfo has an unexpected ExceptionPointers or ClientPointers; used as it is";
  }

  EXCEPTION_RECORD record = {};
  // The record's fixed part: everything up to its parameters, which are not needed here.
  const size_t head = offsetof(EXCEPTION_RECORD, ExceptionInformation);
  if (!ReadExactly(host, info.ExceptionRecord, &record, head)) {
    const DWORD error = GetLastError();
    ReporterLog(L"ReadProcessMemory failed for the exception record at 0x%llX (%lu).\n",
                static_cast<unsigned long long>(info.ExceptionRecord), error);
    exception.problem = "the exception record could not be read from the host (error " + std::to_string(error) + ")";
    return exception;
  }
  exception.record_read = true;
  exception.code = record.ExceptionCode;
  exception.flags = record.ExceptionFlags;
  exception.address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  return exception;
}

DumpResult WriteHostDump(HANDLE host, DWORD host_pid, const HostException& exception, DumpKind kind, HANDLE file,
                         const std::wstring& path) {
  DumpResult result;
  UniqueHandle dump_handle(OpenProcess(kDumpAccess, FALSE, host_pid));
  if (!dump_handle) ReporterLog(L"OpenProcess for the dump failed (%lu); the watch handle is used.\n", GetLastError());
  const HANDLE process = dump_handle ? dump_handle.get() : host;

  MINIDUMP_EXCEPTION_INFORMATION information = {};
  const bool with_exception = exception.info_read && exception.info.ThreadId != 0 && exception.info.ExceptionPointers != 0;
  if (with_exception) {
    information.ThreadId = exception.info.ThreadId;
    information.ExceptionPointers =
        reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<uintptr_t>(exception.info.ExceptionPointers));
    information.ClientPointers = TRUE;  // the pointers are the host's, dbghelp reads them from there
  }

  const DWORD* flags = kind == DumpKind::kFull ? kFullDumpFlags : kMiniDumpFlags;
  for (size_t attempt = 0; attempt < 2 && !result.written; ++attempt) {
    // A failed attempt may have written part of a dump: the next starts over an empty file.
    LARGE_INTEGER start = {};
    if (attempt > 0 && (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file))) {
      result.error = GetLastError();
      ReporterLog(L"Emptying the dump [%ls] for another attempt failed (%lu).\n", path.c_str(), result.error);
      return result;
    }
    if (MiniDumpWriteDump(process, host_pid, file, static_cast<MINIDUMP_TYPE>(flags[attempt]),
                          with_exception ? &information : nullptr, nullptr, nullptr)) {
      LARGE_INTEGER size = {};
      GetFileSizeEx(file, &size);
      result.written = true;
      result.flags = flags[attempt];
      result.with_exception = with_exception;
      result.size = static_cast<uint64_t>(size.QuadPart);
      break;
    }
    result.error = GetLastError();
    ReporterLog(L"MiniDumpWriteDump failed with flags 0x%lX (0x%lX).\n", flags[attempt], result.error);
  }
  if (result.written) {
    ReporterLog(L"Wrote the dump [%ls]: %llu bytes, flags 0x%lX.\n", path.c_str(),
                static_cast<unsigned long long>(result.size), result.flags);
  }
  return result;
}
