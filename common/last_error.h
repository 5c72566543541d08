// Puts the thread's last Windows error back, when the holder goes out of scope, as it was when the
// holder was made: a log line or a clean-up between a failing call and the read of its error
// leaves that error in place.
#pragma once

#include <windows.h>

class LastErrorKeeper {
 public:
  LastErrorKeeper() : error_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(error_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD error_;
};
