#include "bcrypt_functions.h"

#include "system_library.h"

namespace {

bool Resolve(HMODULE module, BcryptFunctions* f) {
  return ResolveSystemFunctions(module,
                                "BCryptOpenAlgorithmProvider", &f->BCryptOpenAlgorithmProvider,
                                "BCryptCloseAlgorithmProvider", &f->BCryptCloseAlgorithmProvider,
                                "BCryptGetProperty", &f->BCryptGetProperty,
                                "BCryptCreateHash", &f->BCryptCreateHash,
                                "BCryptHashData", &f->BCryptHashData,
                                "BCryptFinishHash", &f->BCryptFinishHash,
                                "BCryptDestroyHash", &f->BCryptDestroyHash);
}

}  // namespace

const BcryptFunctions* Bcrypt() { return LoadSystemFunctions<BcryptFunctions, Resolve>(L"bcrypt.dll"); }
