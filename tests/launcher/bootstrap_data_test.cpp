#include "bootstrap_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "log_capture.h"
#include "test_files.h"

namespace {

BootstrapData ValidRecord() {
  BootstrapData record = {};
  record.size = kBootstrapDataSize;
  strcpy(record.service_name, "bootstrap_test_service");
  record.game_digest_count = 1;
  record.driver_digest_count = 1;
  strcpy(record.project, "project");
  strcpy(record.first_party_project, "fp_project");
  record.first_party_platform = 2;
  record.engine_build = 3;
  return record;
}

std::vector<char> Bytes(const BootstrapData& record) {
  const char* begin = reinterpret_cast<const char*>(&record);
  return std::vector<char>(begin, begin + sizeof record);
}

TEST(BootstrapDataLayoutTest, FieldsSitAtTheirFileOffsets) {
  BootstrapData record = {};
  const auto* base = reinterpret_cast<const unsigned char*>(&record);
  EXPECT_EQ(sizeof record, 159u);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&record.game_digests[1]) - base, 63);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&record.driver_digests[1]) - base, 103);
  // Little-endian integers straight from the file bytes.
  std::vector<unsigned char> file(159, 0);
  file[0] = 159;
  file[151] = 0x01; file[152] = 0x02; file[153] = 0x00; file[154] = 0x80;
  memcpy(&record, file.data(), sizeof record);
  EXPECT_EQ(record.size, 159u);
  EXPECT_EQ(record.first_party_platform, static_cast<int32_t>(0x80000201u));
}

TEST(BootstrapDataAcceptTest, ServiceNameMustEndWithinItsField) {
  BootstrapData record = ValidRecord();
  memset(record.service_name, 'a', 30);
  record.service_name[30] = '\0';
  EXPECT_TRUE(IsAcceptedBootstrapData(record));
  EXPECT_EQ(BootstrapDataRefusal(record), nullptr);
  memset(record.service_name, 'a', 31);
  EXPECT_FALSE(IsAcceptedBootstrapData(record));
  EXPECT_STREQ(BootstrapDataRefusal(record), "the service name does not end within its 31 bytes");
}

TEST(BootstrapDataAcceptTest, SizeFieldMustBe159) {
  BootstrapData record = ValidRecord();
  record.size = 160;
  EXPECT_FALSE(IsAcceptedBootstrapData(record));
  EXPECT_STREQ(BootstrapDataRefusal(record), "the size field is not 159");
  record.size = 159 + (1ull << 32);
  EXPECT_FALSE(IsAcceptedBootstrapData(record));
}

// The loader on real files, in process: the log lines go to a file of the test's own.
class ReadBootstrapDataTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testfiles::FreshFolder();
    log_ = std::make_unique<LauncherLogCapture>(folder_);
    ASSERT_TRUE(log_->open());
  }
  void TearDown() override { log_.reset(); }
  std::string LogText() { return log_->Text(); }
  std::wstring Write(const std::vector<char>& bytes) {
    const std::wstring path = folder_ + L"\\bootstrap.data.bin";
    testfiles::WriteAll(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  std::wstring folder_;
  std::unique_ptr<LauncherLogCapture> log_;
};

TEST_F(ReadBootstrapDataTest, AcceptsAValidRecordAndIgnoresExtraBytes) {
  std::vector<char> bytes = Bytes(ValidRecord());
  bytes.insert(bytes.end(), 100, 'x');
  BootstrapData record = {};
  DWORD error = 77;
  ASSERT_TRUE(ReadBootstrapData(Write(bytes).c_str(), record, error));
  EXPECT_EQ(error, 0u);
  EXPECT_STREQ(record.service_name, "bootstrap_test_service");
  EXPECT_EQ(record.engine_build, 3);
  EXPECT_EQ(LogText(), "");
}

struct RefusalCase {
  const char* name;
  size_t length;          // bytes of the valid record kept
  uint64_t size_field;
  DWORD error;
  const char* line;       // the message after the prefix, or "" for none
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class BootstrapRefusalTest : public ReadBootstrapDataTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(BootstrapRefusalTest, RefusesWithTheDocumentedErrorAndLine) {
  const RefusalCase& c = GetParam();
  BootstrapData valid = ValidRecord();
  valid.size = c.size_field;
  std::vector<char> bytes = Bytes(valid);
  bytes.resize(c.length);
  BootstrapData record = {};
  DWORD error = 0;
  EXPECT_FALSE(ReadBootstrapData(Write(bytes).c_str(), record, error));
  EXPECT_EQ(error, c.error);
  const std::string log = LogText();
  if (c.line[0] == '\0') {
    EXPECT_EQ(log, "");
  } else {
    ASSERT_NE(log.find(": "), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find(": ") + 2), c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BootstrapRefusalTest, testing::Values(
    RefusalCase{"Empty", 0, 159, 24, "Invalid config file size (0).\n"},
    RefusalCase{"OneShort", 158, 159, 24, "Invalid config file size (158).\n"},
    RefusalCase{"SizeField160", 159, 160, 1610, ""},
    RefusalCase{"SizeFieldZero", 159, 0, 1610, ""}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ReadBootstrapDataTest, MissingFileLogsTheOpenError) {
  BootstrapData record = {};
  DWORD error = 0;
  EXPECT_FALSE(ReadBootstrapData((folder_ + L"\\absent.bin").c_str(), record, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(LogText().find("Failed to open config file (2).\n"), std::string::npos);
}

TEST_F(ReadBootstrapDataTest, FileHeldOpenElsewhereIsASharingFailure) {
  const std::wstring path = Write(Bytes(ValidRecord()));
  HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  BootstrapData record = {};
  DWORD error = 0;
  EXPECT_FALSE(ReadBootstrapData(path.c_str(), record, error));
  CloseHandle(other);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_NE(LogText().find("Failed to open config file (32).\n"), std::string::npos);
}

TEST_F(ReadBootstrapDataTest, AFileTheCallerDoesNotTakeIsAnOpenThatFailed) {
  const std::wstring path = Write(Bytes(ValidRecord()));
  BootstrapData record = {};
  DWORD error = 0;
  EXPECT_FALSE(ReadBootstrapData(path.c_str(), record, error, [](HANDLE) { return false; }));
  EXPECT_EQ(error, kForeignConfigurationError);
  EXPECT_EQ(record.size, 0u);
  EXPECT_NE(LogText().find("Failed to open config file (1920).\n"), std::string::npos);
  // Let go at once: the next open is not a sharing failure.
  EXPECT_TRUE(ReadBootstrapData(path.c_str(), record, error, [](HANDLE) { return true; }));
}

}  // namespace
