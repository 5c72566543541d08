/* search_order_probe.exe: a program that imports bcrypt.dll, dbghelp.dll and winhttp.dll the plain
   way, as the launcher and its reporter once did. Run beside planted copies, it shows that the test's Wine
   takes DLLs from the program's folder first, as Windows does for a DLL that is no KnownDLL. */
#include <windows.h>
#include <bcrypt.h>
#include <dbghelp.h>
#include <winhttp.h>

int main(void) {
  BCRYPT_ALG_HANDLE provider = NULL;
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&provider, BCRYPT_MD5_ALGORITHM, NULL, 0);
  if (status >= 0) BCryptCloseAlgorithmProvider(provider, 0);
  /* Referenced, never called: the import alone loads the DLL. */
  void* volatile write_dump = (void*)(INT_PTR)MiniDumpWriteDump;
  void* volatile open_session = (void*)(INT_PTR)WinHttpOpen;
  return write_dump == NULL || open_session == NULL ? 1 : 0;
}
