// The inputs the fuzz targets found, each replayed through the calls the targets make: a clean
// refusal (the reason the tool prints) or a clean result, never an exception.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "fuzz_corpus.h"
#include "fuzz_inputs.h"

void PrintTo(const FuzzInput& input, std::ostream* out) { *out << input.target << "/" << input.name; }

namespace {

class FuzzCorpusTest : public testing::TestWithParam<FuzzInput> {};

TEST_P(FuzzCorpusTest, GivesACleanRefusalOrACleanResult) {
  const FuzzInput& input = GetParam();
  std::string result;
  bool converted = false;
  EXPECT_NO_THROW(converted = input.target == "pe" ? breakpad_symbols::ConvertImage(input.bytes, &result)
                                                   : breakpad_symbols::ReadDwarf(input.bytes, &result));
  EXPECT_FALSE(result.empty()) << (converted ? "a result without text" : "a refusal without its reason");
  if (converted && input.target == "pe") {
    EXPECT_EQ(result.rfind("MODULE windows x86_64 ", 0), 0u) << result;
  }
}

std::string CaseName(const testing::TestParamInfo<FuzzInput>& info) {
  std::string name = info.param.target + "_" + info.param.name;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Found, FuzzCorpusTest, testing::ValuesIn(FuzzCorpus()), CaseName);

}  // namespace
