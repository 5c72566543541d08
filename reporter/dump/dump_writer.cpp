#include "dump/dump_writer.h"

#include <dbghelp.h>

#include "dump/dbghelp_functions.h"
#include "dump/module_records.h"
#include "dump/process_streams.h"
#include "dump/unwind_data.h"
#include "log/reporter_log.h"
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

// dbghelp is not thread-safe: every Sym call and every dump of this process runs under this lock.
SRWLOCK dbghelp_lock = SRWLOCK_INIT;

class DbghelpLock {
 public:
  DbghelpLock() { AcquireSRWLockExclusive(&dbghelp_lock); }
  ~DbghelpLock() { ReleaseSRWLockExclusive(&dbghelp_lock); }
  DbghelpLock(const DbghelpLock&) = delete;
  DbghelpLock& operator=(const DbghelpLock&) = delete;
};

// A symbol session of the dump's own, with no module in it. Without one, dbghelp opens a session
// over every module for the dump and reads all their symbols, which takes seconds; and for each
// module in a session Wine copies the unwind data of all its functions into the dump. The unwind
// data that a debugger needs is added after the dump instead (dump_unwind_data.h). Ended
// (SymCleanup) with the object.
class EmptySymbolSession {
 public:
  explicit EmptySymbolSession(HANDLE process) : process_(process), dbghelp_(Dbghelp()) {
    if (dbghelp_ == nullptr) return;  // no dump either: its attempts log the load's error
    options_ = dbghelp_->SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
    if (!dbghelp_->SymInitializeW(process, nullptr, FALSE)) {
      ReporterLog(L"SymInitializeW failed (%lu); the dump opens its own symbol session.\n", GetLastError());
      dbghelp_->SymSetOptions(options_);
      return;
    }
    open_ = true;
  }
  ~EmptySymbolSession() {
    if (open_) dbghelp_->SymCleanup(process_);
    if (open_) dbghelp_->SymSetOptions(options_);
  }
  EmptySymbolSession(const EmptySymbolSession&) = delete;
  EmptySymbolSession& operator=(const EmptySymbolSession&) = delete;

 private:
  HANDLE process_;
  const DbghelpFunctions* dbghelp_;
  DWORD options_ = 0;
  bool open_ = false;
};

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
                         const std::wstring& path, MiniDumpWriter writer, DumpRecords records) {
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
  // dbghelp.dll missing from the system folder fails as each attempt of the dump does.
  const DbghelpFunctions* dbghelp = Dbghelp();
  const DWORD load_error = GetLastError();
  if (writer == nullptr && dbghelp != nullptr) writer = dbghelp->MiniDumpWriteDump;
  DbghelpLock lock;
  EmptySymbolSession symbols(process);
  // Each set of flags with the exception first; when dbghelp takes none of them with the exception
  // pointers, the same once more without them, so that the report has at least threads and modules.
  bool first_attempt = true;
  for (int pass = with_exception ? 0 : 1; pass < 2 && !result.written; ++pass) {
    const bool pointers = pass == 0;
    if (pass == 1 && with_exception) {
      ReporterLog(L"MiniDumpWriteDump took no flags with the exception pointers; trying without them.\n");
    }
    for (size_t attempt = 0; attempt < 2 && !result.written; ++attempt) {
      // A failed attempt may have written part of a dump: the next starts over an empty file.
      LARGE_INTEGER start = {};
      if (!first_attempt && (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file))) {
        result.error = GetLastError();
        ReporterLog(L"Emptying the dump [%ls] for another attempt failed (%lu).\n", path.c_str(), result.error);
        return result;
      }
      first_attempt = false;
      if (writer == nullptr) {
        SetLastError(load_error);
      } else if (writer(process, host_pid, file, static_cast<MINIDUMP_TYPE>(flags[attempt]),
                        pointers ? &information : nullptr, nullptr, nullptr)) {
        LARGE_INTEGER size = {};
        GetFileSizeEx(file, &size);
        result.written = true;
        result.flags = flags[attempt];
        result.with_exception = pointers;
        result.size = static_cast<uint64_t>(size.QuadPart);
        break;
      }
      result.error = GetLastError();
      ReporterLog(L"MiniDumpWriteDump failed with flags 0x%lX (0x%lX).\n", flags[attempt], result.error);
    }
  }
  if (!result.written) {
    // No part of a dump stays: a crash server would take half a dump for a dump.
    const LARGE_INTEGER start = {};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
  }
  if (result.written) {
    const UnwindDataResult unwind = AddUnwindDataToDump(process, file);
    if (unwind.added) {
      ReporterLog(L"Added the unwind data of %u function(s) in %u module(s) to the dump.\n", unwind.functions,
                  unwind.modules);
    } else if (unwind.error != 0) {
      ReporterLog(L"Adding the unwind data to the dump failed (%lu); its memory list stays as dbghelp wrote it.\n",
                  unwind.error);
    }
    if (records != DumpRecords::kAsDbghelpWrote) {
      const ModuleRecordsResult named = AddModuleRecordsToDump(process, file);
      if (named.error != 0) ReporterLog(L"Adding the modules' CodeView records failed (%lu).\n", named.error);
      const ModuleRecordsResult stacks = PointThreadStacksIntoFullMemory(file);
      if (stacks.error != 0) ReporterLog(L"Pointing the threads' stacks into the dump failed (%lu).\n", stacks.error);
      ReporterLog(L"Gave %u module(s) a CodeView record and %u thread stack(s) their place in the dump.\n",
                  named.named, stacks.stacks);
    }
    if (records == DumpRecords::kForServers) {
      // A failure the launcher raised is non-continuable with its own code; its reason in words.
      const bool raised = exception.record_read && (exception.flags & EXCEPTION_NONCONTINUABLE) != 0;
      const ProcessStreamsResult added =
          AddProcessStreamsToDump(process, file, raised ? LauncherFailureReason(exception.code) : std::wstring());
      if (added.error != 0) ReporterLog(L"Adding the threads' names and the process times failed (%lu).\n", added.error);
      ReporterLog(L"Gave the dump %u thread name(s)%ls%ls.\n", added.thread_names,
                  added.process_times ? L", the process times" : L"", added.crash_reason ? L" and the crash's reason" : L"");
    }
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(file, &size)) result.size = static_cast<uint64_t>(size.QuadPart);
    ReporterLog(L"Wrote the dump [%ls]: %llu bytes, flags 0x%lX.\n", path.c_str(),
                static_cast<unsigned long long>(result.size), result.flags);
  }
  return result;
}
