#include "manifest_file.h"

#include <windows.h>

#include "json_writer.h"
#include "manifest.h"
#include "reporter_log.h"
#include "unique_handle.h"

namespace {

constexpr DWORD kManifestLimit = 16 * 1024 * 1024;

std::wstring Join(const std::wstring& folder, const wchar_t* name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L'\\' + name;
}

}  // namespace

bool ReadManifestFile(const std::wstring& folder, JsonValue* manifest) {
  UniqueFile file(CreateFileW(Join(folder, kManifestName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kManifestLimit) return false;
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size()) {
    return false;
  }
  *manifest = JsonValue();
  const JsonReadResult result = ReadJson(bytes, manifest);
  return result.complete && manifest->kind == JsonValue::Kind::kObject;
}

bool WriteManifestText(const std::wstring& folder, const std::string& text) {
  const std::wstring temporary = Join(folder, kManifestTemporaryName);
  const std::wstring final_path = Join(folder, kManifestName);
  // A temporary file left by a reporter that was killed is stale; a new one is always created new.
  DeleteFileW(temporary.c_str());
  {
    UniqueFile file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(file.get())) {
      ReporterLog(L"The manifest [%ls] could not be written (%lu).\n", temporary.c_str(), GetLastError());
      return false;
    }
  }
  if (!MoveFileExW(temporary.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ReporterLog(L"The manifest [%ls] could not replace [%ls] (%lu).\n", temporary.c_str(), final_path.c_str(),
                GetLastError());
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

bool WriteManifestFile(const std::wstring& folder, const JsonValue& manifest) {
  return WriteManifestText(folder, JsonDocument(manifest));
}
