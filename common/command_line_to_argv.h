// CommandLineToArgvW without shell32.dll where the system allows it. Windows 8.1 and later export
// the same function from shcore.dll, which loads no window or font code; shell32.dll brings in
// user32 and gdi32, whose start under Wine (its font system) alone takes about 35 ms of a program
// that needs neither. Windows 7 has no shcore.dll: there it comes from shell32.dll.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include "system_library.h"

namespace argv_functions {

struct Table {
  decltype(&::CommandLineToArgvW) CommandLineToArgvW = nullptr;
};

inline bool FromShcore(HMODULE module, Table* table) {
  return ResolveSystemFunctions(module, "CommandLineToArgvW", &table->CommandLineToArgvW);
}
// A function of its own, so that each DLL keeps a table of its own.
inline bool FromShell32(HMODULE module, Table* table) {
  return ResolveSystemFunctions(module, "CommandLineToArgvW", &table->CommandLineToArgvW);
}

}  // namespace argv_functions

// CommandLineToArgvW itself (the vector is freed with LocalFree), from the system folder's
// shcore.dll or else shell32.dll. Null when it fails, or when neither DLL gives it, with the last
// error of the shell32.dll attempt.
inline LPWSTR* CommandLineToArgvFromSystem(const wchar_t* command_line, int* count) {
  const argv_functions::Table* table =
      LoadSystemFunctions<argv_functions::Table, argv_functions::FromShcore>(L"shcore.dll");
  if (table == nullptr) table = LoadSystemFunctions<argv_functions::Table, argv_functions::FromShell32>(L"shell32.dll");
  return table == nullptr ? nullptr : table->CommandLineToArgvW(command_line, count);
}
