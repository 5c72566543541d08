/* The stack protector's guard and the failure paths of the stack protector and the fortified calls,
   linked into every program built here in place of GCC's libssp. libssp fills its guard before
   main from CryptAcquireContext, which loads rsaenh.dll, which imports bcrypt.dll: no KnownDLL, so
   found in the program's folder first, before the entry point can restrict the DLL search. This
   guard is mixed from kernel32 alone, as MSVC's run time mixes its /GS cookie. A failure ends the
   process at once, through no exception handler (the crash filter would run on a smashed stack). */
#include <windows.h>

#include <stdint.h>

/* A fixed odd value until the constructor below replaces it, never zero. */
#define STACK_GUARD_DEFAULT ((uintptr_t)0x00002B992DDFA232ull)

void* __stack_chk_guard = (void*)STACK_GUARD_DEFAULT;

/* Before main, from the run time's constructor list, where no protected frame is open. */
static void __attribute__((constructor)) SetUpStackGuard(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint64_t value = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
  value ^= (uint64_t)GetCurrentProcessId() << 32 ^ GetCurrentThreadId();
  value ^= (uint64_t)counter.QuadPart << 32 ^ (uint64_t)counter.QuadPart;
  value ^= GetTickCount64();
  value ^= (uint64_t)(uintptr_t)&value; /* the stack's randomised address */
  if (value == 0 || value == STACK_GUARD_DEFAULT) value = STACK_GUARD_DEFAULT ^ 0x5A5A5A5Aull;
  __stack_chk_guard = (void*)(uintptr_t)value;
}

static void __attribute__((noreturn)) FailFast(unsigned int code) {
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    __asm__ __volatile__("int $0x29" : : "c"(code) : "memory");
  }
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  for (;;) {
  }
}

void __attribute__((noreturn)) __stack_chk_fail(void) { FailFast(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE); }
void __attribute__((noreturn)) __stack_chk_fail_local(void) { FailFast(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE); }
/* A fortified call whose buffer is too small. */
void __attribute__((noreturn)) __chk_fail(void) { FailFast(FAST_FAIL_RANGE_CHECK_FAILURE); }
