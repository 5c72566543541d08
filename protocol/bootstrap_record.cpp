#include "bootstrap_record.h"

#include <cstring>

#include "log_message.h"

const char* BootstrapDataRefusal(const BootstrapData& record) {
  if (record.size != kBootstrapDataSize) return "the size field is not 159";
  if (memchr(record.service_name, '\0', sizeof record.service_name) == nullptr) {
    return "the service name does not end within its 31 bytes";
  }
  return nullptr;
}

FieldText TextWithinField(const char (&field)[kTextField]) {
  FieldText bounded = {};
  const void* end = memchr(field, '\0', kTextField);
  const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - field) : kTextField;
  memcpy(bounded.text, field, length);
  return bounded;
}

bool IsAcceptedBootstrapData(const BootstrapData& record) { return BootstrapDataRefusal(record) == nullptr; }

bool ReadBootstrapData(const wchar_t* path, BootstrapData& record, DWORD& error, bool (*is_taken)(HANDLE file)) {
  error = 0;
  // No sharing: while one launcher reads the file, another one's open fails.
  HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    LogMessage("Failed to open config file (%u).\n", error);
    return false;
  }
  if (is_taken != nullptr && !is_taken(file)) {
    CloseHandle(file);
    error = kForeignConfigurationError;
    LogMessage("Failed to open config file (%u).\n", error);
    return false;
  }

  const DWORD size = GetFileSize(file, nullptr);  // the low 32 bits of the size
  HANDLE heap = GetProcessHeap();
  void* buffer = HeapAlloc(heap, 0, size != 0 ? size : 1);
  DWORD bytes_read = 0;
  const bool read = buffer != nullptr && ReadFile(file, buffer, size, &bytes_read, nullptr);
  if (!read) {
    // A failed read leaves the record zero; the checks below refuse it with this error.
    error = buffer != nullptr ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    LogMessage("Failed to read config file (%u).\n", error);
  } else if (bytes_read < kBootstrapDataSize) {
    LogMessage("Invalid config file size (%u).\n", bytes_read);
    HeapFree(heap, 0, buffer);
    CloseHandle(file);
    error = kShortConfigurationError;
    return false;
  } else {
    memcpy(&record, buffer, sizeof record);  // bytes after the first 159 are ignored
  }
  if (buffer != nullptr) HeapFree(heap, 0, buffer);
  CloseHandle(file);

  if (!read || !IsAcceptedBootstrapData(record)) {
    if (error == 0) error = kInvalidConfigurationError;
    return false;
  }
  return true;
}
