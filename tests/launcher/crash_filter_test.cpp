#include "crash_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bootstrap_data.h"
#include "failure.h"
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

TEST(DigestToHexTest, WritesUpperCaseHighNibbleFirst) {
  const uint8_t digest[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
  char text[33];
  memset(text, 'x', sizeof text);
  DigestToHex(digest, text);
  EXPECT_STREQ(text, "00017F80ABCDEFFF102030405060709A");
}

}  // namespace
