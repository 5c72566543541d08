#include "dump/dbghelp_functions.h"

#include "system_library.h"

namespace {

bool Resolve(HMODULE module, DbghelpFunctions* f) {
  return ResolveSystemFunctions(module,
                                "MiniDumpWriteDump", &f->MiniDumpWriteDump,
                                "SymSetOptions", &f->SymSetOptions,
                                "SymInitializeW", &f->SymInitializeW,
                                "SymCleanup", &f->SymCleanup);
}

}  // namespace

const DbghelpFunctions* Dbghelp() { return LoadSystemFunctions<DbghelpFunctions, Resolve>(L"dbghelp.dll"); }
