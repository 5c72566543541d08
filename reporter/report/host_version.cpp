#include "report/host_version.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "log/reporter_log.h"

namespace {

// VS_FIXEDFILEINFO's signature, which starts the fixed part of every version resource.
constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;

// Frees the mapped file on every way out.
class DataFileModule {
 public:
  explicit DataFileModule(HMODULE module) : module_(module) {}
  ~DataFileModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  DataFileModule(const DataFileModule&) = delete;
  DataFileModule& operator=(const DataFileModule&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace

std::string ProductVersionOf(const std::wstring& path) {
  if (path.empty()) return {};
  // As data alone: nothing of the file runs and no DLL it names is loaded.
  const DataFileModule module(
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (module.get() == nullptr) {
    ReporterLog(L"LoadLibraryExW failed for the host's image [%ls] (%lu); the report has no product version of it.\n",
                path.c_str(), GetLastError());
    return {};
  }
  const HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  const HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(module.get(), found);
  const auto* bytes = loaded == nullptr ? nullptr : static_cast<const unsigned char*>(LockResource(loaded));
  const DWORD size = found == nullptr ? 0 : SizeofResource(module.get(), found);
  if (bytes == nullptr || size < sizeof(VS_FIXEDFILEINFO)) {
    ReporterLog(L"The host's image [%ls] has no version resource (%lu).\n", path.c_str(), GetLastError());
    return {};
  }
  // The fixed part follows the root block's header and key, 4-byte aligned: found by its signature.
  for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO fixed = {};
    std::memcpy(&fixed, bytes + at, sizeof fixed);
    if (fixed.dwSignature != kFixedFileInfoSignature) continue;
    char version[64];
    const unsigned tweak = LOWORD(fixed.dwProductVersionLS);
    std::snprintf(version, sizeof version, "%u.%u.%u", HIWORD(fixed.dwProductVersionMS),
                  LOWORD(fixed.dwProductVersionMS), HIWORD(fixed.dwProductVersionLS));
    std::string text = version;
    if (tweak != 0) text += "." + std::to_string(tweak);
    return text;
  }
  ReporterLog(L"The host's image [%ls] has a version resource without its fixed part.\n", path.c_str());
  return {};
}
