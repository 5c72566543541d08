// The launcher log's handle, alone in its file: a program that links launcher_core but must leave
// no "bootstrapper.log" behind (the configuration tool) defines `log_file` itself, and then this
// file, with its open at static initialisation, is never linked into it.
#include <cstdlib>

#include "failure.h"
#include "no_follow_file.h"

namespace {

// A link (or a second hard link) at the name counts as the open failing: the log is then disabled.
HANDLE OpenLauncherLog() {
  return nofollow::OpenFileNoFollow(L"bootstrapper.log", FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nofollow::Disposition::kOpenAlways);
}

void CloseLauncherLog() {
  if (log_file != INVALID_HANDLE_VALUE) {
    CloseHandle(log_file);
    log_file = INVALID_HANDLE_VALUE;
  }
}

}  // namespace

// Opened at static initialisation, before the entry point, in the current directory of that moment.
HANDLE log_file = OpenLauncherLog();
static const int log_close_registered = std::atexit(CloseLauncherLog);
