// Starting the programs a test drives.
#pragma once

#include <windows.h>

#include <string>

namespace testfiles {

// CreateProcessW with the same arguments, tried once more when the start failed with
// ERROR_INTERNAL_ERROR: under heavy load Wine 8 now and then reports a new process gone before it
// ran a line of its own (the process died before its start was complete, with no exit code).
// Windows fails no start so, and a program that started is never started twice.
BOOL StartProcess(const wchar_t* application, std::wstring& command_line, BOOL inherit_handles, DWORD flags,
                  void* environment, const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* process);

}  // namespace testfiles
