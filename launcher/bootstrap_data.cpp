#include "bootstrap_data.h"

#include <cwchar>

#include "failure.h"
#include "heap_block.h"
#include "launcher_folder.h"
#include "no_follow_file.h"
#include "path_text.h"
#include "unique_handle.h"

BootstrapData bootstrap_data = {};

namespace {

constexpr wchar_t kConfigurationName[] = L"bootstrap.data.bin";
constexpr DWORD kPathCapacity = 32767;  // wide characters

}  // namespace

bool IsLauncherFolderConfiguration(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  HeapBlock opened(kPathCapacity * sizeof(wchar_t));
  HeapBlock folder_path(kPathCapacity * sizeof(wchar_t));
  HeapBlock expected(kPathCapacity * sizeof(wchar_t));
  if (!opened || !folder_path || !expected) return false;
  if (!nofollow::FinalPathOf(file, opened.as<wchar_t>(), kPathCapacity)) return false;
  JoinLauncherFolder(L"", folder_path.as<wchar_t>(), kPathCapacity);
  const UniqueFile folder(CreateFileW(folder_path.as<wchar_t>(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.get() == INVALID_HANDLE_VALUE || !nofollow::FinalPathOf(folder.get(), expected.as<wchar_t>(), kPathCapacity))
    return false;
  // Where the opened file really lies, whatever the current directory or a link at its name says.
  const size_t length = wcslen(expected.as<wchar_t>());
  const size_t name_length = wcslen(kConfigurationName);
  if (!pathtext::JoinInto(expected.as<wchar_t>(), kPathCapacity, expected.as<wchar_t>(), length, kConfigurationName,
                          name_length)) {
    return false;
  }
  return pathtext::EqualIgnoringCase(opened.as<wchar_t>(), expected.as<wchar_t>());
}

StepResult LoadBootstrapData() {
  DWORD error = 0;
  if (!ReadBootstrapData(kConfigurationName, bootstrap_data, error, IsLauncherFolderConfiguration)) {
    return {kFailureGeneral, error};
  }
  return kStepSucceeded;
}
