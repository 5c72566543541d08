/* planted_library.dll: what an attacker leaves in a program's folder under the name of a system
   DLL that is no KnownDLL (the tests copy it as bcrypt.dll, dbghelp.dll and winhttp.dll). Its
   DllMain appends "<its name> in <the program's name>" to planted_library.log beside itself, so a
   test sees every process that loaded it. Its exports fail, so that a program that calls them
   runs on into its own failure path instead of crashing inside. */
#include <windows.h>

#include <wchar.h>

#define PLANTED_STATUS_NOT_SUPPORTED ((LONG)0xC00000BBL)

static const wchar_t* FileNameOf(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  return name;
}

static void RecordLoad(HINSTANCE instance) {
  wchar_t self[MAX_PATH * 2] = L"";
  wchar_t program[MAX_PATH * 2] = L"";
  if (GetModuleFileNameW(instance, self, MAX_PATH * 2) == 0) return;
  GetModuleFileNameW(NULL, program, MAX_PATH * 2);

  wchar_t log_path[MAX_PATH * 2 + 32];
  wcscpy(log_path, self);
  *(wchar_t*)FileNameOf(log_path) = L'\0';
  wcscat(log_path, L"planted_library.log");

  wchar_t text[MAX_PATH * 4 + 8];
  wcscpy(text, FileNameOf(self));
  wcscat(text, L" in ");
  wcscat(text, FileNameOf(program));
  wcscat(text, L"\r\n");
  char line[MAX_PATH * 16];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof line, NULL, NULL) - 1;
  if (length <= 0) return;
  HANDLE log = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, (DWORD)length, &written, NULL);
  CloseHandle(log);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) RecordLoad(instance);
  return TRUE;
}

/* The CNG functions: an NTSTATUS failure. */
LONG WINAPI PlantedStatusFailure(void) { return PLANTED_STATUS_NOT_SUPPORTED; }

/* The functions that return a BOOL or a handle: FALSE or NULL, with an error. */
INT_PTR WINAPI PlantedFailure(void) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}
