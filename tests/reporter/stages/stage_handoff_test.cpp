#include "stages/stage_handoff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StageHandOffTest, EveryFactComesBackAsItWent) {
  StageHandOff sent;
  sent.work = StageWork::kNewReport;
  sent.host_command_line = L"C:\\x\\bootstrappercrashhandler.exe --project \"b\" --folder_temp \"C:\\t\\\u00e9\"";
  sent.old_reports_started = true;
  sent.first_stage = 0x1c;
  sent.report_folder = 0x2a0;
  sent.collected_event = 0x2a4;
  CrashReport& report = sent.report;
  report.folder = L"C:\\reports\\20240105-070809004";
  report.intended_folder = L"C:\\elsewhere";
  report.fallback = true;
  report.report_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  report.host_image_path = L"C:\\game\\bootstrapper.exe";
  report.handed_over = true;
  report.host_exit_code = 0xC0000005;
  report.exception.info_read = true;
  report.exception.info.ThreadId = 77;
  report.exception.info.ExceptionPointers = 0x7ffe0000;
  report.exception.record_read = true;
  report.exception.code = 0xC0000005;
  report.exception.flags = 1;
  report.exception.address = 0x140001234;
  report.exception.problem = "a line\nand a \\ backslash";
  report.dump_name = L"minidump.dmp";
  report.dump.written = true;
  report.dump.flags = 0x1064;
  report.dump.error = 0;
  report.dump.with_exception = true;
  report.dump.size = 19824;
  report.notes = {"first\r\nnote", "second = note"};

  StageHandOff got;
  ASSERT_TRUE(DecodeHandOff(EncodeHandOff(sent), &got));
  EXPECT_EQ(got.work, sent.work);
  EXPECT_EQ(got.host_command_line, sent.host_command_line);
  EXPECT_TRUE(got.old_reports_started);
  EXPECT_EQ(got.first_stage, sent.first_stage);
  EXPECT_EQ(got.report_folder, sent.report_folder);
  EXPECT_EQ(got.collected_event, sent.collected_event);
  EXPECT_EQ(got.report.folder, report.folder);
  EXPECT_EQ(got.report.intended_folder, report.intended_folder);
  EXPECT_TRUE(got.report.fallback);
  EXPECT_EQ(got.report.report_id, report.report_id);
  EXPECT_EQ(got.report.host_image_path, report.host_image_path);
  EXPECT_TRUE(got.report.handed_over);
  EXPECT_EQ(got.report.host_exit_code, report.host_exit_code);
  EXPECT_TRUE(got.report.exception.info_read);
  EXPECT_EQ(std::memcmp(&got.report.exception.info, &report.exception.info, sizeof report.exception.info), 0);
  EXPECT_TRUE(got.report.exception.record_read);
  EXPECT_EQ(got.report.exception.code, report.exception.code);
  EXPECT_EQ(got.report.exception.flags, report.exception.flags);
  EXPECT_EQ(got.report.exception.address, report.exception.address);
  EXPECT_EQ(got.report.exception.problem, report.exception.problem);
  EXPECT_EQ(got.report.dump_name, report.dump_name);
  EXPECT_TRUE(got.report.dump.written);
  EXPECT_EQ(got.report.dump.flags, report.dump.flags);
  EXPECT_TRUE(got.report.dump.with_exception);
  EXPECT_EQ(got.report.dump.size, report.dump.size);
  EXPECT_EQ(got.report.notes, report.notes);
}

TEST(StageHandOffTest, AHandOffWithoutItsWorkOrTheHostsLineIsRefused) {
  StageHandOff handoff;
  EXPECT_FALSE(DecodeHandOff("", &handoff));
  EXPECT_FALSE(DecodeHandOff("work=new_report\n", &handoff));
  EXPECT_FALSE(DecodeHandOff("work=anything\nhost_command_line=x\n", &handoff));
  EXPECT_TRUE(DecodeHandOff("work=old_reports\nhost_command_line=x\nunknown=kept out\n", &handoff));
  EXPECT_EQ(handoff.work, StageWork::kOldReports);
}

}  // namespace
