// AddUnwindDataToDump and AddProcessStreamsToDump when the file system takes only part of what it appends, as a full disk or a
// quota does: the dump is cut back to the length it had, and the failure is told. This program runs
// under a limit on the size of the files it writes (with_file_size_limit.sh), which it is told in
// FILE_SIZE_LIMIT_BYTES; a dump that ends just below the limit has room for a few bytes more.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "dump/process_streams.h"
#include "dump/unwind_data.h"
#include "small_dump.h"
#include "test_files.h"

namespace {

constexpr char kLimitVariable[] = "FILE_SIZE_LIMIT_BYTES";
constexpr char kNeedsALimit[] = "needs a file size limit: run through tests/with_file_size_limit.sh";

// The dump of `plan` written to a fresh file, padded with bytes that no stream names up to 4 bytes
// below the file size limit, so that the first append goes through in part; its bytes in `before`.
// Null (the case failed) when there is no limit or the file could not be made.
HANDLE DumpJustBelowTheLimit(const DumpPlan& plan, std::string* before, std::wstring* path) {
  const char* limit_text = std::getenv(kLimitVariable);
  if (limit_text == nullptr) {
    ADD_FAILURE() << kNeedsALimit;
    return nullptr;
  }
  const uint64_t limit = std::strtoull(limit_text, nullptr, 10);
  *before = BuildDump(plan);
  EXPECT_LT(before->size() + 4, limit);
  if (before->size() + 4 >= limit) return nullptr;
  before->resize(static_cast<size_t>(limit - 4), '\0');
  *path = testfiles::FreshFolder() + L"\\minidump.dmp";
  EXPECT_TRUE(testfiles::WriteAll(*path, *before));
  HANDLE file = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

TEST(AddUnwindDataWriteFailureTest, ADumpWhoseAppendStopsMidwayIsCutBackToItsLength) {
  if (std::getenv(kLimitVariable) == nullptr) GTEST_SKIP() << kNeedsALimit;
  DumpPlan plan;
  plan.instruction_pointer = reinterpret_cast<uintptr_t>(&AddUnwindDataToDump) + 8;  // one record to add
  std::string before;
  std::wstring path;
  HANDLE file = DumpJustBelowTheLimit(plan, &before, &path);
  ASSERT_NE(file, nullptr);
  const UnwindDataResult result = AddUnwindDataToDump(GetCurrentProcess(), file);
  CloseHandle(file);

  EXPECT_FALSE(result.added);
  EXPECT_NE(result.error, 0u);
  const std::string after = testfiles::ReadAll(path);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before) << "the dump's bytes changed";
}

// The streams for crash servers, appended where only a few bytes fit: the first one stops midway,
// the dump is cut back and keeps its directory, and the rest is not tried.
TEST(AddProcessStreamsWriteFailureTest, AStreamWhoseAppendStopsMidwayLeavesTheDumpAsItWas) {
  if (std::getenv(kLimitVariable) == nullptr) GTEST_SKIP() << kNeedsALimit;
  DumpPlan plan;
  plan.thread_id = GetCurrentThreadId();
  std::string before;
  std::wstring path;
  HANDLE file = DumpJustBelowTheLimit(plan, &before, &path);
  ASSERT_NE(file, nullptr);
  const ProcessStreamsResult result = AddProcessStreamsToDump(GetCurrentProcess(), file, L"a reason");
  CloseHandle(file);

  EXPECT_NE(result.error, 0u);
  EXPECT_FALSE(result.process_times);
  EXPECT_FALSE(result.crash_reason);
  const std::string after = testfiles::ReadAll(path);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before) << "the dump's bytes changed";
}

}  // namespace
