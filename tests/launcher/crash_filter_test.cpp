#include "crash_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bootstrap_data.h"
#include "failure.h"
#include "strict_json.h"
#include "test_files.h"

namespace {

std::string Summary(uint32_t exception_code) {
  const std::wstring path = testfiles::FreshFolder() + L"\\info.json";
  FILE* stream = _wfopen(path.c_str(), L"wt");
  EXPECT_NE(stream, nullptr);
  WriteCrashSummary(stream, exception_code);
  fclose(stream);
  return testfiles::ReadAll(path);
}

class CrashSummaryTest : public testing::Test {
 protected:
  void SetUp() override {
    bootstrap_data = {};
    bootstrap_data.size = kBootstrapDataSize;
    strcpy(bootstrap_data.service_name, "drv_service");
    strcpy(bootstrap_data.project, "myproject");
    bootstrap_data.first_party_platform = 2;
    bootstrap_data.game_digest_count = 1;
    for (size_t i = 0; i < kDigestSize; ++i) {
      bootstrap_data.game_digests[0][i] = static_cast<uint8_t>(0xA0 + i);
      bootstrap_data.driver_digests[1][i] = static_cast<uint8_t>(i);
    }
    win32_error = 0;
  }
  void TearDown() override {
    bootstrap_data = {};
    win32_error = 0;
  }
};

TEST_F(CrashSummaryTest, IsOneLineWithTheMembersInOrder) {
  win32_error = 148;
  EXPECT_EQ(Summary(11),
            "{\"project\": \"myproject\",\"platform\": \"pc\",\"changelist\": 1,\"exception_code\": 11,"
            "\"win32_error\": 148,\"first_party_platform\": 2,"
            "\"driver_digest_1\": \"00000000000000000000000000000000\","
            "\"driver_digest_2\": \"000102030405060708090A0B0C0D0E0F\","
            "\"game_digest_1\": \"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\","
            "\"game_digest_2\": \"00000000000000000000000000000000\","
            "\"service_name\": \"drv_service\"}");
}

TEST_F(CrashSummaryTest, CodesAreSignedDecimal) {
  win32_error = 183;
  const std::string second_instance = Summary(0xFFFFFFFFu);
  EXPECT_NE(second_instance.find("\"exception_code\": -1,\"win32_error\": 183,"), std::string::npos);
  win32_error = 0;
  EXPECT_NE(Summary(0xC0000005u).find("\"exception_code\": -1073741819,\"win32_error\": 0,"), std::string::npos);
}

TEST_F(CrashSummaryTest, TextsAreEscapedAndBoundedByTheirFields) {
  strcpy(bootstrap_data.project, "a\"b\\c\x01");
  memset(bootstrap_data.service_name, 'n', sizeof bootstrap_data.service_name);  // no NUL in the field
  const std::string text = Summary(9);
  EXPECT_NE(text.find("{\"project\": \"a\\\"b\\\\c\\u0001\","), std::string::npos) << text;
  EXPECT_NE(text.find("\"service_name\": \"" + std::string(31, 'n') + "\"}"), std::string::npos) << text;
}

// Bytes 0x80 to 0xFF of the record's texts: the summary stays strict JSON in UTF-8, each text taken
// in the ANSI code page (1252 in the test prefix, as on a Western Windows).
TEST_F(CrashSummaryTest, HighBytesOfTheTextsGoOutAsUtf8) {
  ASSERT_EQ(GetACP(), 1252u) << "the expected texts below are those of Windows-1252";
  strcpy(bootstrap_data.project, "Caf\xe9 \x80\xff");
  memset(bootstrap_data.service_name, '\xe9', sizeof bootstrap_data.service_name);  // no NUL in the field
  const std::string text = Summary(11);
  EXPECT_EQ(testfiles::StrictJsonError(text), "") << text;
  EXPECT_NE(text.find("{\"project\": \"Caf\xc3\xa9 \xe2\x82\xac\xc3\xbf\","), std::string::npos) << text;
  std::string service;
  for (int i = 0; i < 31; ++i) service += "\xc3\xa9";
  EXPECT_NE(text.find("\"service_name\": \"" + service + "\"}"), std::string::npos) << text;
}

struct RecordTextCase {
  const char* name;
  const char* text;
  size_t width;
  UINT code_page;
  const char* utf8;
};

void PrintTo(const RecordTextCase& c, std::ostream* out) { *out << c.name; }

class RecordTextTest : public testing::TestWithParam<RecordTextCase> {};

TEST_P(RecordTextTest, IsUtf8OfTheFieldInItsCodePage) {
  const RecordTextCase& c = GetParam();
  char out[kFieldUtf8Capacity];
  memset(out, 'x', sizeof out);
  const size_t length = RecordTextToUtf8(c.text, c.width, c.code_page, out, sizeof out);
  EXPECT_EQ(std::string(out, length), c.utf8);
  EXPECT_EQ(out[length], '\0');
}

INSTANTIATE_TEST_SUITE_P(Fields, RecordTextTest, testing::Values(
    RecordTextCase{"Ascii", "mygame_steam", 16, 1252, "mygame_steam"},
    RecordTextCase{"AsciiCutAtTheWidth", "abcdef", 3, 1252, "abc"},
    RecordTextCase{"Empty", "", 16, 1252, ""},
    RecordTextCase{"Windows1252", "\xc9t\xe9 \x80 \x9f", 16, 1252, "\xc3\x89t\xc3\xa9 \xe2\x82\xac \xc5\xb8"},
    RecordTextCase{"Windows1252CutAtTheWidth", "\xe9\xe9\xe9", 2, 1252, "\xc3\xa9\xc3\xa9"},
    RecordTextCase{"ShiftJis", "\x82\xa0x", 16, 932, "\xe3\x81\x82x"},
    RecordTextCase{"Latin1WhenTheCodePageIsUnknown", "\xe9\x80", 16, 59999, "\xc3\xa9\xc2\x80"}),
    [](const testing::TestParamInfo<RecordTextCase>& info) { return std::string(info.param.name); });

// The strict check that the crash report tests read with: what it takes and what it refuses.
struct StrictCase {
  const char* name;
  std::string text;
  bool strict;
};

void PrintTo(const StrictCase& c, std::ostream* out) { *out << c.name; }

class StrictJsonTest : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictJsonTest, TakesOnlyStrictJson) {
  const std::string error = testfiles::StrictJsonError(GetParam().text);
  EXPECT_EQ(error.empty(), GetParam().strict) << error;
}

INSTANTIATE_TEST_SUITE_P(Texts, StrictJsonTest, testing::Values(
    StrictCase{"Object", "{\"a\": [1, -0.5e+3, true, null, \"\\u00e9\\ud83c\\udfae\"]}\r\n", true},
    StrictCase{"Utf8", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae\"]", true},
    StrictCase{"RawLatin1Byte", "{\"p\": \"Caf\xe9\"}", false},
    StrictCase{"Overlong", "[\"\xc0\xaf\"]", false},
    StrictCase{"Utf8Surrogate", "[\"\xed\xa0\x80\"]", false},
    StrictCase{"CutSequence", "[\"\xe2\x82\"]", false},
    StrictCase{"LoneSurrogateEscape", "[\"\\ud83c\"]", false},
    StrictCase{"LeadingZero", "[01]", false},
    StrictCase{"NumberCharactersRun", "[1-2]", false},
    StrictCase{"BareDecimalPoint", "[1.]", false},
    StrictCase{"PlusSign", "[+1]", false},
    StrictCase{"ControlCharacter", std::string("[\"a\x01\"]"), false},
    StrictCase{"TrailingComma", "[1,]", false},
    StrictCase{"TextAfter", "{} x", false},
    StrictCase{"Empty", "", false}),
    [](const testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

TEST(DigestToHexTest, WritesUpperCaseHighNibbleFirst) {
  const uint8_t digest[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
  char text[33];
  memset(text, 'x', sizeof text);
  DigestToHex(digest, text);
  EXPECT_STREQ(text, "00017F80ABCDEFFF102030405060709A");
}

}  // namespace
