// Owning holders for the handles the reporter opens; each closes its handle when it goes out of scope.
// Windows has two "no handle" values: null for kernel objects, INVALID_HANDLE_VALUE for files and
// find listings. Each holder keeps to the one its kind uses.
#pragma once

#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(HANDLE handle) : handle_(handle) {}
  ~UniqueResource() { reset(); }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : handle_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(handle_, Traits::Invalid()); }
  void reset(HANDLE handle = Traits::Invalid()) {
    if (handle_ != Traits::Invalid()) Traits::Close(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = Traits::Invalid();
};

struct KernelHandleTraits {
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct FileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct FindHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { FindClose(handle); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;    // processes, threads, mutexes, events
using UniqueFile = UniqueResource<FileHandleTraits>;        // CreateFileW
using UniqueFindHandle = UniqueResource<FindHandleTraits>;  // FindFirstFileW
