// The CNG functions the file hashing uses, from the system folder's bcrypt.dll (no KnownDLL, so never
// imported: see system_library.h).
#pragma once

#include <windows.h>
#include <bcrypt.h>

struct BcryptFunctions {
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider = nullptr;
  decltype(&::BCryptGetProperty) BCryptGetProperty = nullptr;
  decltype(&::BCryptCreateHash) BCryptCreateHash = nullptr;
  decltype(&::BCryptHashData) BCryptHashData = nullptr;
  decltype(&::BCryptFinishHash) BCryptFinishHash = nullptr;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash = nullptr;
};

// The functions, loaded at the first call and kept for the process. Null when bcrypt.dll or one of
// them cannot be had, with the last error of that first load.
const BcryptFunctions* Bcrypt();
