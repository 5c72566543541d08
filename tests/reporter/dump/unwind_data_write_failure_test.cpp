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

TEST(AddUnwindDataWriteFailureTest, ADumpWhoseAppendStopsMidwayIsCutBackToItsLength) {
  const char* limit_text = std::getenv("FILE_SIZE_LIMIT_BYTES");
  if (limit_text == nullptr) GTEST_SKIP() << "needs a file size limit: run through tests/with_file_size_limit.sh";
  const uint64_t limit = std::strtoull(limit_text, nullptr, 10);

  DumpPlan plan;
  plan.instruction_pointer = reinterpret_cast<uintptr_t>(&AddUnwindDataToDump) + 8;  // one record to add
  std::string before = BuildDump(plan);
  // Bytes that no stream names, up to 4 bytes below the limit: the first write goes through in part.
  ASSERT_LT(before.size() + 4, limit);
  before.resize(static_cast<size_t>(limit - 4), '\0');

  const std::wstring path = testfiles::FreshFolder() + L"\\minidump.dmp";
  ASSERT_TRUE(testfiles::WriteAll(path, before));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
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
  const char* limit_text = std::getenv("FILE_SIZE_LIMIT_BYTES");
  if (limit_text == nullptr) GTEST_SKIP() << "needs a file size limit: run through tests/with_file_size_limit.sh";
  const uint64_t limit = std::strtoull(limit_text, nullptr, 10);

  DumpPlan plan;
  plan.thread_id = GetCurrentThreadId();
  std::string before = BuildDump(plan);
  ASSERT_LT(before.size() + 4, limit);
  before.resize(static_cast<size_t>(limit - 4), '\0');

  const std::wstring path = testfiles::FreshFolder() + L"\\minidump.dmp";
  ASSERT_TRUE(testfiles::WriteAll(path, before));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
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
