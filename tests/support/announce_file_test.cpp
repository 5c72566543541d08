#include "announce_file.h"

#include <gtest/gtest.h>

#include "test_files.h"
#include "unique_handle.h"

namespace {

using announce::Announce;
using announce::ReadAnnouncedNumber;
using announce::ReadAnnouncement;

// A handle such as MoveFileExW keeps on the file it has just renamed: delete access, sharing all.
UniqueFile HoldForDelete(const std::wstring& path) {
  return UniqueFile(CreateFileW(path.c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct ReadCase {
  const char* name;
  const char* bytes;  // nullptr: no file
  bool held_for_delete;
  std::optional<unsigned long> number;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class AnnouncedNumberTest : public testing::TestWithParam<ReadCase> {};

TEST_P(AnnouncedNumberTest, IsTakenOnlyWhenWhole) {
  const ReadCase& c = GetParam();
  const std::wstring path = testfiles::FreshFolder() + L"\\announced";
  if (c.bytes != nullptr) {
    ASSERT_TRUE(testfiles::WriteAll(path, c.bytes));
  }
  UniqueFile held;
  if (c.held_for_delete) {
    held = HoldForDelete(path);
    ASSERT_TRUE(held.valid());
  }
  EXPECT_EQ(ReadAnnouncedNumber(path), c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncedNumberTest,
    testing::Values(ReadCase{"Whole", "4711\n", false, 4711ul}, ReadCase{"NoFileYet", nullptr, false, std::nullopt},
                    ReadCase{"EmptySoFar", "", false, std::nullopt},
                    ReadCase{"HalfWritten", "47", false, std::nullopt},
                    ReadCase{"NotANumber", "47x\n", false, std::nullopt},
                    ReadCase{"MoreThan32Bits", "4294967296\n", false, std::nullopt},
                    ReadCase{"HeldByTheRenameThatPutItThere", "4711\n", true, 4711ul}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(AnnounceTest, PutsTheWholeValueInPlaceAndLeavesNoStagedFile) {
  const std::wstring path = testfiles::FreshFolder() + L"\\port";
  ASSERT_TRUE(Announce(path, "50123"));
  EXPECT_EQ(testfiles::ReadAll(path), "50123\n");
  EXPECT_FALSE(testfiles::Exists(path + L".new"));
  ASSERT_TRUE(Announce(path, "7"));
  EXPECT_EQ(ReadAnnouncement(path), std::optional<std::string>("7"));
}

// The files that helper programs rename into place are read by ReadAll too (a game's report).
TEST(ReadAllTest, ReadsAFileThatARenameStillHolds) {
  const std::wstring path = testfiles::FreshFolder() + L"\\report.txt";
  ASSERT_TRUE(testfiles::WriteAll(path, "token ok\n"));
  const UniqueFile held = HoldForDelete(path);
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(testfiles::ReadAll(path), "token ok\n");
}

}  // namespace
