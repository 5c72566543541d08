// The dbghelp.dll functions the reporter uses, from the system folder's dbghelp.dll (no KnownDLL,
// so never imported: see system_library.h). winhttp.dll and any later one follow the same form.
#pragma once

#include <windows.h>
#include <dbghelp.h>

struct DbghelpFunctions {
  decltype(&::MiniDumpWriteDump) MiniDumpWriteDump = nullptr;
  decltype(&::SymSetOptions) SymSetOptions = nullptr;
  decltype(&::SymInitializeW) SymInitializeW = nullptr;
  decltype(&::SymCleanup) SymCleanup = nullptr;
};

// The functions, loaded at the first call and kept for the process. Null when dbghelp.dll or one
// of them cannot be had, with the last error of that first load.
const DbghelpFunctions* Dbghelp();
