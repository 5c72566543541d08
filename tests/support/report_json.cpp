#include "report_json.h"

#include <gtest/gtest.h>

#include "strict_json.h"
#include "test_files.h"

namespace testfiles {

JsonValue ReadStrictJson(const std::wstring& path) {
  JsonValue root;
  const std::string text = ReadAll(path);
  const JsonReadResult result = ReadJson(text, &root);
  // The strict check first: the reporter's reader takes in any run of number characters and any
  // bytes in a string.
  const std::string strict_error = StrictJsonError(text);
  EXPECT_EQ(strict_error, "") << "not strict JSON: " << text;
  EXPECT_TRUE(result.complete && result.irregularities == 0) << "not strict JSON: " << text;
  return root;
}

std::string Text(const JsonValue& object, const char* key) {
  const JsonValue* value = object.Find(key);
  return value != nullptr ? value->text : std::string("(no ") + key + ")";
}

}  // namespace testfiles
