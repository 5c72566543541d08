// Loaded into a running launcher by a test (a remote LoadLibraryW): starts a thread of the launcher
// that overflows its stack in real, unwindable frames. With OVERFLOW_THREAD_GUARANTEE set in the
// launcher's environment the thread first keeps that many bytes for its exception handling, as the
// launcher's main thread and the library's thread do.
#include <windows.h>

// A frame of 4 KB that the compiler may neither drop nor turn into a loop.
static int __attribute__((noinline)) Overflow(volatile int depth) {
  volatile char frame[4096];
  frame[depth & 4095] = (char)depth;
  return Overflow(depth + 1) + frame[0];
}

static DWORD WINAPI OverflowThread(void* unused) {
  (void)unused;
  wchar_t text[16] = {0};
  if (GetEnvironmentVariableW(L"OVERFLOW_THREAD_GUARANTEE", text, 16) > 0) {
    ULONG guarantee = 0;
    for (const wchar_t* c = text; *c >= L'0' && *c <= L'9'; ++c) guarantee = guarantee * 10 + (ULONG)(*c - L'0');
    SetThreadStackGuarantee(&guarantee);
  }
  return (DWORD)Overflow(0);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    const HANDLE thread = CreateThread(NULL, 0, OverflowThread, NULL, 0, NULL);
    if (thread == NULL) return FALSE;
    CloseHandle(thread);
  }
  return TRUE;
}
