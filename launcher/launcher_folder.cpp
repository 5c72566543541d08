#include "launcher_folder.h"

#include <cwchar>

#include "path_text.h"

void JoinLauncherFolder(const wchar_t* relative, wchar_t* buffer, size_t capacity) {
  if (capacity == 0) return;
  const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(capacity));
  buffer[length < capacity ? length : capacity - 1] = L'\0';
  const size_t kept = pathtext::FileNameOffset(buffer, wcslen(buffer));  // the folder and its backslash
  buffer[kept] = L'\0';
  wcsncat(buffer, relative, capacity - 1 - kept);
}
