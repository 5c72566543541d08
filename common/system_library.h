// System DLLs from the system folder only. Windows looks for a DLL that is no KnownDLL in the
// program's own folder first, and the install folder, like the working directory, may be writable
// by unelevated processes: a bcrypt.dll planted there would run inside the elevated launcher before
// its entry point. So every shipped program links only KnownDLLs, restricts the search first thing
// in its entry point, and loads any other system DLL here, resolving the few functions it uses.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cwchar>

// From here on, every DLL this process loads by name (its own loads, and those of the system DLLs
// it calls) is looked for in the system folder alone. Called first by every entry point. Where
// SetDefaultDllDirectories is missing (Windows 7 without KB2533623) at least the working directory
// leaves the search. False when neither could be set, with the last error of the call.
inline bool RestrictDllSearchToSystemFolder() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const FARPROC address = kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, "SetDefaultDllDirectories");
  if (address != nullptr) {
    const auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<uintptr_t>(address));
    return set_default(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  }
  return SetDllDirectoryW(L"") != FALSE;
}

// The system folder's `file_name` (a bare name such as L"bcrypt.dll"), loaded and never freed.
// Null on failure, with the last error of the load.
inline HMODULE LoadSystemLibrary(const wchar_t* file_name) {
  HMODULE module = LoadLibraryExW(file_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  // A loader without the search flags (Windows 7 without KB2533623): the file's full path.
  wchar_t path[MAX_PATH + 64];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || wcslen(file_name) >= 64 - 1) {
    if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  path[length] = L'\\';
  wcscpy(path + length + 1, file_name);
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Resolves exports of `module`: pairs of a name and the address of a function pointer whose type
// is the function's declared type (`decltype(&::BCryptHashData)`). False at the first missing one,
// with the last error of GetProcAddress; the pointers resolved before it stay set.
inline bool ResolveSystemFunctions(HMODULE) { return true; }

template <typename Function, typename... Rest>
bool ResolveSystemFunctions(HMODULE module, const char* name, Function* function, Rest... rest) {
  const FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) return false;
  *function = reinterpret_cast<Function>(reinterpret_cast<uintptr_t>(address));
  return ResolveSystemFunctions(module, rest...);
}

// The function table of one system DLL, `file_name` from the system folder, filled by `resolve`
// (with ResolveSystemFunctions) at the first call and kept for the process; thread-safe. Null when
// the DLL or a function cannot be had, with the last error of that first attempt. Each DLL has one
// small file: a table of `decltype(&::Function)` members and the call that names them.
template <typename Table, bool (*resolve)(HMODULE, Table*)>
const Table* LoadSystemFunctions(const wchar_t* file_name) {
  struct Loaded {
    Table table;
    bool complete = false;
    DWORD error = ERROR_SUCCESS;
  };
  static const Loaded loaded = [file_name] {
    Loaded attempt;
    HMODULE module = LoadSystemLibrary(file_name);
    attempt.complete = module != nullptr && resolve(module, &attempt.table);
    if (!attempt.complete) attempt.error = GetLastError();
    return attempt;
  }();
  if (!loaded.complete) {
    SetLastError(loaded.error);
    return nullptr;
  }
  return &loaded.table;
}
