#include "delivery/upload_record.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "delivery/report_fixture.h"
#include "json/json_writer.h"
#include "report/manifest_file.h"
#include "report_json.h"
#include "test_files.h"

namespace {

TEST(UploadRecordTest, TheUploadRecordSurvivesTheManifestsRewrite) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const size_t members = manifest.members.size();
  UploadRecord record;
  record.decision = "send";
  record.build_kind = "ship";
  record.throttle = "0.020000";
  record.draw = "0.011000";
  UploadAttempt failed;
  failed.time = "2024-01-05T07:08:12.120Z";
  failed.error = 12029;
  failed.bytes = 100;
  failed.gzip = true;
  UploadAttempt answered;
  answered.time = "2024-01-05T07:08:13.120Z";
  answered.answered = true;
  answered.status = 413;
  answered.bytes = 90;
  answered.minidump_only = true;
  record.attempts = {failed, answered};
  record.outcome = "retry_later";
  record.reason = "the deadline ended";
  record.next_attempt_ticks = 133489000000000000ull;
  // Fields left out: named, but only so many and each name only so long, all of them counted.
  std::vector<std::pair<std::string, std::string>> left_out = {{"database", "the studio's [fields] give it"}};
  for (size_t i = 0; i < kMaxNamedFields + 5; ++i) left_out.emplace_back(std::string(100, 'k'), "too many");
  SetFieldsLeftOut(left_out, &record);
  PutUploadRecord(record, &manifest);
  PutUploadRecord(record, &manifest);  // replaced in place, not added twice
  EXPECT_EQ(manifest.members.size(), members + 1);
  safefiles::Folder held;
  ASSERT_TRUE(safefiles::OpenVerifiedFolder(folder, false, &held));
  ASSERT_TRUE(WriteManifestInFolder(held, JsonDocument(manifest), true));
  EXPECT_FALSE(testfiles::Exists(folder + L"\\manifest.json.new"));

  const JsonValue back = testfiles::ReadStrictJson(folder + L"\\manifest.json");
  const UploadRecord read = ReadUploadRecord(back);
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.decision, "send");
  EXPECT_EQ(read.draw, "0.011000");
  EXPECT_EQ(read.outcome, "retry_later");
  EXPECT_EQ(read.next_attempt_ticks, record.next_attempt_ticks);
  ASSERT_EQ(read.attempts.size(), 2u);
  EXPECT_FALSE(read.attempts[0].answered);
  EXPECT_EQ(read.attempts[0].error, 12029u);
  EXPECT_TRUE(read.attempts[0].gzip);
  EXPECT_TRUE(read.attempts[1].answered);
  EXPECT_EQ(read.attempts[1].status, 413u);
  EXPECT_TRUE(read.attempts[1].minidump_only);
  ASSERT_EQ(read.fields_left_out.size(), kMaxNamedFields);
  EXPECT_EQ(read.fields_left_out[0], (std::pair<std::string, std::string>("database", "the studio's [fields] give it")));
  EXPECT_EQ(read.fields_left_out[1].first, std::string(kMaxNamedFieldBytes, 'k') + "...");
  EXPECT_EQ(read.fields_left_out_count, left_out.size());
  // The rest of the manifest is as it was.
  EXPECT_EQ(back.Find("time_code")->text, "20240105-070809004");
  EXPECT_EQ(back.Find("exception")->Find("code")->text, "0xC0000005");
}

}  // namespace
