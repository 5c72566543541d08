#include "dbghelp_functions.h"

#include "system_library.h"

namespace {

struct LoadedDbghelp {
  DbghelpFunctions functions;
  bool complete = false;
  DWORD error = ERROR_SUCCESS;
};

LoadedDbghelp Load() {
  LoadedDbghelp loaded;
  DbghelpFunctions& f = loaded.functions;
  HMODULE module = LoadSystemLibrary(L"dbghelp.dll");
  loaded.complete = module != nullptr && ResolveSystemFunctions(module, "MiniDumpWriteDump", &f.MiniDumpWriteDump);
  if (!loaded.complete) loaded.error = GetLastError();
  return loaded;
}

}  // namespace

const DbghelpFunctions* Dbghelp() {
  static const LoadedDbghelp loaded = Load();  // once per process, thread-safe
  if (!loaded.complete) {
    SetLastError(loaded.error);
    return nullptr;
  }
  return &loaded.functions;
}
