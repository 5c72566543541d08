#include "launcher_folder.h"

#include <cwchar>

void JoinLauncherFolder(const wchar_t* relative, wchar_t* buffer, size_t capacity) {
  if (capacity == 0) return;
  const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(capacity));
  buffer[length < capacity ? length : capacity - 1] = L'\0';
  wchar_t* last_backslash = wcsrchr(buffer, L'\\');
  const size_t kept = last_backslash != nullptr ? static_cast<size_t>(last_backslash - buffer) + 1 : 0;
  buffer[kept] = L'\0';
  wcsncat(buffer, relative, capacity - 1 - kept);
}
