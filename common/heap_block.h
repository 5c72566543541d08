// A block of the process heap, given back when the holder goes out of scope; the release leaves
// the thread's last error as it was.
#pragma once

#include <windows.h>

#include "last_error.h"

class HeapBlock {
 public:
  explicit HeapBlock(SIZE_T size) : data_(HeapAlloc(GetProcessHeap(), 0, size)) {}
  ~HeapBlock() {
    const LastErrorKeeper keep_last_error;
    if (data_ != nullptr) HeapFree(GetProcessHeap(), 0, data_);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  template <typename T>
  T* as() const { return static_cast<T*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* data_;
};
