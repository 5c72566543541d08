// Owning holders for Windows handles: one template, one traits struct per kind. Each holder closes
// its handle when it goes out of scope, and the close leaves the thread's last error as it was, so
// that an early return still reports the failure's own error.
// Windows has two "no handle" values: null for kernel objects, services, local memory and CNG
// objects; INVALID_HANDLE_VALUE for files, snapshots and find listings. Each kind keeps to its own.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <utility>

#include "last_error.h"

template <typename Traits>
class UniqueResource {
 public:
  using Handle = typename Traits::Handle;

  UniqueResource() = default;
  explicit UniqueResource(Handle handle) : handle_(handle) {}
  ~UniqueResource() { reset(); }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : handle_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  // The held handle's address, for a call that fills it in (or closes and replaces it itself).
  Handle* address() { return &handle_; }
  Handle release() { return std::exchange(handle_, Traits::Invalid()); }
  void reset(Handle handle = Traits::Invalid()) {
    if (handle_ != Traits::Invalid()) {
      const LastErrorKeeper keep_last_error;
      Traits::Close(handle_);
    }
    handle_ = handle;
  }

 private:
  Handle handle_ = Traits::Invalid();
};

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle handle) { CloseHandle(handle); }
};
struct FileHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { CloseHandle(handle); }
};
struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { FindClose(handle); }
};
struct ServiceHandleTraits {  // advapi32
  using Handle = SC_HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle handle) { CloseServiceHandle(handle); }
};
struct LocalMemoryTraits {
  using Handle = HLOCAL;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle handle) { LocalFree(handle); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;        // processes, threads, mutexes, events, jobs
using UniqueFile = UniqueResource<FileHandleTraits>;            // CreateFileW, CreateToolhelp32Snapshot
using UniqueFindHandle = UniqueResource<FindHandleTraits>;      // FindFirstFileW
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;  // OpenSCManager, OpenService
using UniqueLocal = UniqueResource<LocalMemoryTraits>;          // LocalAlloc, CommandLineToArgvW
