#include "launcher_folder.h"

#include <cwchar>

#include "heap_block.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "unique_handle.h"

namespace {

constexpr DWORD kFolderPathCapacity = 32767;  // wide characters: the longest path Windows has

// The launcher's folder, held from the first look until the process ends.
UniqueFile held_folder;

}  // namespace

void JoinLauncherFolder(const wchar_t* relative, wchar_t* buffer, size_t capacity) {
  if (capacity == 0) return;
  const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(capacity));
  buffer[length < capacity ? length : capacity - 1] = L'\0';
  const size_t kept = pathtext::FileNameOffset(buffer, wcslen(buffer));  // the folder and its backslash
  buffer[kept] = L'\0';
  wcsncat(buffer, relative, capacity - 1 - kept);
}

bool LauncherFolderFinalPath(wchar_t* buffer, DWORD capacity) {
  if (held_folder.get() == INVALID_HANDLE_VALUE) {
    HeapBlock path(kFolderPathCapacity * sizeof(wchar_t));
    if (!path) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    JoinLauncherFolder(L"", path.as<wchar_t>(), kFolderPathCapacity);
    held_folder.reset(CreateFileW(path.as<wchar_t>(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (held_folder.get() == INVALID_HANDLE_VALUE) return false;
  }
  return nofollow::FinalPathOf(held_folder.get(), buffer, capacity);
}
