// Thread names: the description a thread carries, which debuggers, the reporter's dump and so the
// crash server show beside each thread instead of a bare number. SetThreadDescription and
// GetThreadDescription came with Windows 10 1607; they are looked up at run time in kernel32, then
// KernelBase (where some builds export them alone), so that the programs still start on Windows 7,
// where a thread simply keeps no name.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The launcher's threads, by the names it gives them; the crash handler library names its own.
constexpr wchar_t kMainThreadName[] = L"main";
constexpr wchar_t kOverflowRunnerThreadName[] = L"overflow runner";
constexpr wchar_t kCrashHandlerThreadName[] = L"crash handler";

namespace threadname {

// Longest description read from another process's thread, in characters; longer ones are cut.
// Windows keeps up to 32,767; a name that a person reads beside a thread is far shorter.
constexpr size_t kLongestName = 256;

// The system's export `name`, from kernel32 or else KernelBase (both always loaded, so nothing is
// searched for on disk); null where neither has it.
inline FARPROC KernelFunction(const char* name) {
  for (const wchar_t* module_name : {L"kernel32.dll", L"KernelBase.dll"}) {
    const HMODULE module = GetModuleHandleW(module_name);
    const FARPROC address = module == nullptr ? nullptr : GetProcAddress(module, name);
    if (address != nullptr) return address;
  }
  return nullptr;
}

// Gives the calling thread the description `name`. S_OK when set; HRESULT_FROM_WIN32(
// ERROR_PROC_NOT_FOUND) where the system has no SetThreadDescription; else the call's failure.
// The caller logs a failure; a system without the call is none.
inline HRESULT NameCurrentThread(const wchar_t* name) {
  using SetFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const FARPROC address = KernelFunction("SetThreadDescription");
  if (address == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  const auto set = reinterpret_cast<SetFunction>(reinterpret_cast<uintptr_t>(address));
  return set(GetCurrentThread(), name);
}

// The description of `thread` (opened with THREAD_QUERY_LIMITED_INFORMATION) into `name`, cut at
// kLongestName characters; empty for a thread without one. Returns the call's HRESULT, or
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) where the system has no GetThreadDescription.
inline HRESULT DescriptionOf(HANDLE thread, std::wstring* name) {
  using GetFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  name->clear();
  const FARPROC address = KernelFunction("GetThreadDescription");
  if (address == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  const auto get = reinterpret_cast<GetFunction>(reinterpret_cast<uintptr_t>(address));
  PWSTR text = nullptr;
  const HRESULT result = get(thread, &text);
  if (SUCCEEDED(result) && text != nullptr) {
    size_t length = 0;
    while (length < kLongestName && text[length] != L'\0') ++length;
    name->assign(text, length);
  }
  if (text != nullptr) LocalFree(text);
  return result;
}

}  // namespace threadname
