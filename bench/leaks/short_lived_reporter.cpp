// Stands in for the crash reporter in the leak bench: it lives long enough for the bench to read
// the launcher while it supervises this process, then ends, so that the supervision restarts it.
#include <windows.h>

constexpr DWORD kLifetimeMs = 1500;  // within one 3 s supervision cycle

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  Sleep(kLifetimeMs);
  return 0;
}
