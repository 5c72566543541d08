#include "process_start.h"

namespace testfiles {

BOOL StartProcess(const wchar_t* application, std::wstring& command_line, BOOL inherit_handles, DWORD flags,
                  void* environment, const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* process) {
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(application, command_line.empty() ? nullptr : &command_line[0], nullptr, nullptr,
                       inherit_handles, flags, environment, folder, startup, process)) {
      return TRUE;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 2) return FALSE;
    Sleep(100);
  }
}

}  // namespace testfiles
