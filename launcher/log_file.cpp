// The launcher log's handle, alone in its file: a program that links launcher_core but must leave
// no "bootstrapper.log" behind (the configuration tool) defines `log_file` itself, and then this
// file, with its open at static initialisation, is never linked into it.
#include <cstdlib>

#include "failure.h"

namespace {

HANDLE OpenLauncherLog() {
  return CreateFileA("bootstrapper.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
