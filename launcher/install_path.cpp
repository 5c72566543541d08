#include "install_path.h"

#include <cwchar>

#include "failure.h"

namespace {

constexpr DWORD kPathCapacity = 32767;  // wide characters

constexpr const wchar_t* kRefusedFolders[] = {L"\\desktop\\", L"\\temp\\", L"\\downloads\\"};

bool ContainsFolded(const wchar_t* text, const wchar_t* pattern) {
  const size_t pattern_length = wcslen(pattern);
  for (; *text != L'\0'; ++text) {
    size_t i = 0;
    while (i < pattern_length && text[i] != L'\0' && FoldAsciiCase(text[i]) == FoldAsciiCase(pattern[i])) ++i;
    if (i == pattern_length) return true;
  }
  return false;
}

}  // namespace

bool IsRefusedInstallPath(const wchar_t* path) {
  for (const wchar_t* folder : kRefusedFolders) {
    if (ContainsFolded(path, folder)) return true;
  }
  return false;
}

StepResult CheckInstallPath() {
  HANDLE heap = GetProcessHeap();
  auto* path = static_cast<wchar_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kPathCapacity * sizeof(wchar_t)));
  if (path == nullptr) {
    const DWORD error = GetLastError();
    LogMessage("Failed to allocate buffer (%u).\n", error);
    return {kFailureNoMemory, error};
  }
  GetModuleFileNameW(nullptr, path, kPathCapacity);
  const bool refused = IsRefusedInstallPath(path);
  HeapFree(heap, 0, path);
  if (refused) {
    LogMessage("Invalid install path.\n");
    return {kFailureRefusedInstallFolder, kRefusedInstallFolderError};
  }
  return kStepSucceeded;
}
