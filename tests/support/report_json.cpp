#include "report_json.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "strict_json.h"
#include "test_files.h"

namespace testfiles {

namespace {

constexpr wchar_t kManifestFileName[] = L"manifest.json";

// The strict check and the reporter's own reader agree that `text` is strict JSON; empty when so.
std::string NotStrict(const std::string& text) {
  const std::string strict_error = StrictJsonError(text);
  if (!strict_error.empty()) return strict_error;
  JsonValue root;
  const JsonReadResult result = ReadJson(text, &root);
  if (!result.complete || result.irregularities != 0 || result.too_deep != 0) {
    return "the reporter's reader finds it irregular or does not read it whole";
  }
  return {};
}

// After each case, every manifest under the case's own folders (build/testdata/<suite>.<case>,
// with any suffix) is held to strict JSON: whatever the product wrote there, and whatever a case
// planted and the product rewrote. A case that plants a manifest that is not JSON on purpose says
// so (PlantedManifest). Reports written under the user's local application data are read through
// ReadStrictJson by the cases that look at them.
class ManifestCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo&) override {
    const std::filesystem::path own(TestFolderPath());
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator(own.parent_path(), error)) {
      const std::wstring name = folder.path().filename().wstring();
      if (name.compare(0, own.filename().wstring().size(), own.filename().wstring()) != 0) continue;
      std::error_code walk_error;
      for (auto entry = std::filesystem::recursive_directory_iterator(folder.path(), walk_error);
           entry != std::filesystem::recursive_directory_iterator(); entry.increment(walk_error)) {
        if (walk_error) break;
        // A link (a Unix link is a reparse point under Wine) leads elsewhere: not the case's own.
        const DWORD attributes = GetFileAttributesW(entry->path().wstring().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          entry.disable_recursion_pending();
          continue;
        }
        if (entry->path().filename() != kManifestFileName) continue;
        const std::wstring path = entry->path().lexically_normal().wstring();
        if (Planted().count(path) != 0) continue;
        const std::string fault = NotStrict(ReadAll(path));
        EXPECT_EQ(fault, "") << "the manifest " << Narrow(path) << " is not strict JSON";
      }
    }
    Planted().clear();
  }

  static std::set<std::wstring>& Planted() {
    static std::set<std::wstring> paths;
    return paths;
  }
};

const bool kManifestCheckAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ManifestCheck);
  return true;
}();

}  // namespace

void PlantedManifest(const std::wstring& path) {
  (void)kManifestCheckAdded;
  ManifestCheck::Planted().insert(std::filesystem::path(path).lexically_normal().wstring());
}

JsonValue ReadStrictJson(const std::wstring& path) {
  JsonValue root;
  const std::string text = ReadAll(path);
  ReadJson(text, &root);
  // The strict check first: the reporter's reader takes in what strict JSON refuses, counting it.
  EXPECT_EQ(NotStrict(text), "") << "not strict JSON: " << text;
  return root;
}

std::string Text(const JsonValue& object, const char* key) {
  const JsonValue* value = object.Find(key);
  return value != nullptr ? value->text : std::string("(no ") + key + ")";
}

}  // namespace testfiles
