#include "bcrypt_functions.h"

#include "system_library.h"

namespace {

struct LoadedBcrypt {
  BcryptFunctions functions;
  bool complete = false;
  DWORD error = ERROR_SUCCESS;
};

LoadedBcrypt Load() {
  LoadedBcrypt loaded;
  BcryptFunctions& f = loaded.functions;
  HMODULE module = LoadSystemLibrary(L"bcrypt.dll");
  loaded.complete = module != nullptr &&
                    ResolveSystemFunctions(module,
                                           "BCryptOpenAlgorithmProvider", &f.BCryptOpenAlgorithmProvider,
                                           "BCryptCloseAlgorithmProvider", &f.BCryptCloseAlgorithmProvider,
                                           "BCryptGetProperty", &f.BCryptGetProperty,
                                           "BCryptCreateHash", &f.BCryptCreateHash,
                                           "BCryptHashData", &f.BCryptHashData,
                                           "BCryptFinishHash", &f.BCryptFinishHash,
                                           "BCryptDestroyHash", &f.BCryptDestroyHash);
  if (!loaded.complete) loaded.error = GetLastError();
  return loaded;
}

}  // namespace

const BcryptFunctions* Bcrypt() {
  static const LoadedBcrypt loaded = Load();  // once per process, thread-safe
  if (!loaded.complete) {
    SetLastError(loaded.error);
    return nullptr;
  }
  return &loaded.functions;
}
