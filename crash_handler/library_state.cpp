#include "library_state.h"

#include <cstdarg>
#include <cstdio>

LibraryState library_state = {};
CrashExceptionInfo crash_exception_info = {};

namespace {

constexpr size_t kLogLineCapacity = 1024;  // 1023 bytes of text and the terminator

void LogWithLevel(uint8_t level, const char* format, va_list arguments) {
  const CrashHandlerLogCallback sink = library_state.log_sink;
  if (sink == nullptr) return;
  char line[kLogLineCapacity] = {};
  vsnprintf(line, sizeof line, format, arguments);
  sink(level, line);
}

}  // namespace

bool CheckLibraryState(bool forInitialisation) {
  if (library_state.initialised && forInitialisation) {
    LogError("The library has already been initialized.\n");
    return false;
  }
  if (!library_state.initialised && !forInitialisation) {
    LogError(kNotInitialisedMessage);
    return false;
  }
  return true;
}

void CrashHandlerLog(uint8_t level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogWithLevel(level, format, arguments);
  va_end(arguments);
}

#define CRASH_HANDLER_LOG_FRONT_END(function, level) \
  void function(const char* format, ...) {           \
    va_list arguments;                               \
    va_start(arguments, format);                     \
    LogWithLevel(level, format, arguments);          \
    va_end(arguments);                               \
  }

CRASH_HANDLER_LOG_FRONT_END(LogTrace, 0)
CRASH_HANDLER_LOG_FRONT_END(LogInfo, 1)
CRASH_HANDLER_LOG_FRONT_END(LogWarning, 2)
CRASH_HANDLER_LOG_FRONT_END(LogError, 3)
