#include "dump_writer.h"

#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <vector>

#include "dbghelp_functions.h"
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

constexpr size_t kMaxModules = 4096;             // far more than a game loads
constexpr SIZE_T kMaxStackBytes = 1024 * 1024;    // of the faulting thread's stack, from its stack pointer up

// dbghelp is not thread-safe: every Sym call and every dump of this process runs under this lock.
SRWLOCK dbghelp_lock = SRWLOCK_INIT;

class DbghelpLock {
 public:
  DbghelpLock() { AcquireSRWLockExclusive(&dbghelp_lock); }
  ~DbghelpLock() { ReleaseSRWLockExclusive(&dbghelp_lock); }
  DbghelpLock(const DbghelpLock&) = delete;
  DbghelpLock& operator=(const DbghelpLock&) = delete;
};

struct HostModule {
  uint64_t base = 0;
  uint64_t size = 0;
  HMODULE handle = nullptr;
  bool wanted = false;
};

// The host's modules, sorted by base address; empty when they cannot be listed.
std::vector<HostModule> ListHostModules(HANDLE process) {
  std::vector<HMODULE> handles(256);
  DWORD needed = 0;
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(handles.size() * sizeof(HMODULE));
    if (!EnumProcessModulesEx(process, handles.data(), bytes, &needed, LIST_MODULES_ALL)) return {};
    if (needed <= bytes) break;
    if (needed / sizeof(HMODULE) > kMaxModules) return {};
    handles.resize(needed / sizeof(HMODULE));
  }
  handles.resize(needed / sizeof(HMODULE));
  std::vector<HostModule> modules;
  for (HMODULE handle : handles) {
    MODULEINFO info = {};
    if (!GetModuleInformation(process, handle, &info, sizeof info)) continue;
    HostModule module;
    module.base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    module.size = info.SizeOfImage;
    module.handle = handle;
    modules.push_back(module);
  }
  std::sort(modules.begin(), modules.end(), [](const HostModule& a, const HostModule& b) { return a.base < b.base; });
  return modules;
}

// Marks the module that holds `address`, if any.
void MarkModuleAt(std::vector<HostModule>& modules, uint64_t address) {
  auto after = std::upper_bound(modules.begin(), modules.end(), address,
                                [](uint64_t value, const HostModule& module) { return value < module.base; });
  if (after == modules.begin()) return;
  HostModule& module = *(after - 1);
  if (address - module.base < module.size) module.wanted = true;
}

// Marks the modules that a backtrace of the faulting thread passes through: the one of the
// exception address and every one that a value on its stack points into (each return address is
// such a value). The stack is read from the thread's stack pointer at the fault to the end of
// that memory region.
void MarkFaultingThreadModules(HANDLE process, const HostException& exception, std::vector<HostModule>& modules) {
  if (exception.record_read) MarkModuleAt(modules, exception.address);
#if defined(_M_X64) || defined(__x86_64__)
  if (!exception.info_read || exception.info.ContextRecord == 0) return;
  CONTEXT context = {};
  if (!ReadExactly(process, exception.info.ContextRecord, &context, sizeof context)) return;
  MarkModuleAt(modules, context.Rip);
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQueryEx(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(context.Rsp)), &region, sizeof region) == 0 ||
      region.State != MEM_COMMIT) {
    return;
  }
  const uint64_t region_end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
  const uint64_t start = context.Rsp & ~uint64_t{7};
  if (start >= region_end) return;
  const SIZE_T bytes = static_cast<SIZE_T>(std::min<uint64_t>(region_end - start, kMaxStackBytes));
  std::vector<uint64_t> stack(bytes / sizeof(uint64_t));
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(start)), stack.data(),
                         stack.size() * sizeof(uint64_t), &got)) {
    return;
  }
  stack.resize(got / sizeof(uint64_t));
  for (uint64_t value : stack) MarkModuleAt(modules, value);
#endif
}

// A symbol session over the host that holds only the modules a backtrace of the faulting thread
// needs. Without a session of its own, dbghelp opens one over every module for the dump and reads
// all their symbols and unwind tables, which takes seconds; with this one the dump has the same
// streams and the faulting thread still unwinds whole. Ended (SymCleanup) with the object.
class SymbolSession {
 public:
  SymbolSession(HANDLE process, const HostException& exception) : process_(process), dbghelp_(Dbghelp()) {
    if (dbghelp_ == nullptr) return;  // no dump either: its attempts log the load's error
    options_ = dbghelp_->SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
    if (!dbghelp_->SymInitializeW(process, nullptr, FALSE)) {
      ReporterLog(L"SymInitializeW failed (%lu); the dump opens its own symbol session.\n", GetLastError());
      dbghelp_->SymSetOptions(options_);
      return;
    }
    open_ = true;
    std::vector<HostModule> modules = ListHostModules(process);
    MarkFaultingThreadModules(process, exception, modules);
    unsigned loaded = 0;
    for (const HostModule& module : modules) {
      if (!module.wanted) continue;
      wchar_t path[MAX_PATH * 4] = {};
      if (GetModuleFileNameExW(process, module.handle, path, MAX_PATH * 4) == 0) continue;
      if (dbghelp_->SymLoadModuleExW(process, nullptr, path, nullptr, module.base, static_cast<DWORD>(module.size), nullptr, 0) != 0) {
        ++loaded;
      }
    }
    ReporterLog(L"Symbol session for the dump: %u of %u module(s), those of the faulting thread.\n", loaded,
                static_cast<unsigned>(modules.size()));
  }
  ~SymbolSession() {
    if (open_) dbghelp_->SymCleanup(process_);
    if (open_) dbghelp_->SymSetOptions(options_);
  }
  SymbolSession(const SymbolSession&) = delete;
  SymbolSession& operator=(const SymbolSession&) = delete;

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
                         const std::wstring& path, MiniDumpWriter writer) {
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
  SymbolSession symbols(process, exception);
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
  if (result.written) {
    ReporterLog(L"Wrote the dump [%ls]: %llu bytes, flags 0x%lX.\n", path.c_str(),
                static_cast<unsigned long long>(result.size), result.flags);
  }
  return result;
}
