// AddProcessStreamsToDump on small dumps of this process's own thread: the thread's name, the
// process times and a crash reason added as a crash server reads them, and what a dump has already
// left as it is.
#include "dump/process_streams.h"

#include <windows.h>
#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "small_dump.h"
#include "test_files.h"
#include "thread_description.h"

namespace {

// The streams of `dump` of `type`, as a reader finds them through the header's directory.
std::vector<MINIDUMP_LOCATION_DESCRIPTOR> StreamsOf(const std::string& dump, ULONG32 type) {
  const auto header = At<MINIDUMP_HEADER>(dump, 0);
  std::vector<MINIDUMP_LOCATION_DESCRIPTOR> found;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    const auto entry = At<MINIDUMP_DIRECTORY>(dump, header.StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY));
    if (entry.StreamType == type) found.push_back(entry.Location);
  }
  return found;
}

// `dump` with `stream` of `type` appended and a directory that names it beside the others.
std::string WithStream(std::string dump, ULONG32 type, const std::string& stream) {
  auto header = At<MINIDUMP_HEADER>(dump, 0);
  std::string directory = dump.substr(header.StreamDirectoryRva, header.NumberOfStreams * sizeof(MINIDUMP_DIRECTORY));
  dump.resize((dump.size() + 3) & ~size_t{3});
  const RVA stream_rva = static_cast<RVA>(dump.size());
  dump += stream;
  directory += Bytes(MINIDUMP_DIRECTORY{type, {static_cast<ULONG32>(stream.size()), stream_rva}});
  header.StreamDirectoryRva = static_cast<RVA>(dump.size());
  header.NumberOfStreams += 1;
  dump += directory;
  std::memcpy(&dump[0], &header, sizeof header);
  return dump;
}

// The UTF-16 text at `offset` of a fixed field of `characters`, up to its NUL.
std::wstring FixedText(const std::string& dump, size_t offset, size_t characters) {
  std::wstring text;
  for (size_t i = 0; i < characters; ++i) {
    const auto c = At<uint16_t>(dump, offset + 2 * i);
    if (c == 0) break;
    text += static_cast<wchar_t>(c);
  }
  return text;
}

class ProcessStreamsTest : public testing::Test {
 protected:
  // Writes `bytes` as the dump file, adds the streams and returns the file's new content.
  std::string Add(const std::string& bytes, const std::wstring& reason) {
    const std::wstring path = testfiles::FreshFolder() + L"\\minidump.dmp";
    EXPECT_TRUE(testfiles::WriteAll(path, bytes));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    result_ = AddProcessStreamsToDump(GetCurrentProcess(), file, reason);
    CloseHandle(file);
    return testfiles::ReadAll(path);
  }
  static std::string DumpOfThisThread() {
    DumpPlan plan;
    plan.thread_id = GetCurrentThreadId();
    return BuildDump(plan);
  }
  ProcessStreamsResult result_;
};

TEST_F(ProcessStreamsTest, TheThreadsNameTheProcessTimesAndTheReasonAreAddedAsServersReadThem) {
  // Wine 8 answers a success as HRESULT_FROM_NT(0), 0x10000000: a success all the same.
  ASSERT_TRUE(SUCCEEDED(threadname::NameCurrentThread(L"dump \u00e9crit"))) << "this system keeps no thread names";
  const std::string before = DumpOfThisThread();
  const std::string dump = Add(before, L"launcher failure 9 DigestMismatch: the game is not the one shipped");
  EXPECT_EQ(result_.error, 0u);
  EXPECT_EQ(result_.thread_names, 1u);
  EXPECT_TRUE(result_.process_times);
  EXPECT_TRUE(result_.crash_reason);
  // The dump's own streams stay where they were, and the directory names them still.
  ASSERT_GT(dump.size(), before.size());
  EXPECT_EQ(dump.substr(sizeof(MINIDUMP_HEADER), before.size() - sizeof(MINIDUMP_HEADER)),
            before.substr(sizeof(MINIDUMP_HEADER)));
  EXPECT_EQ(StreamsOf(dump, ThreadListStream).size(), 1u);

  // The names: the list alone is the stream's size, each name a MINIDUMP_STRING it points to.
  const auto names = StreamsOf(dump, ThreadNamesStream);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].DataSize, 4u + 12u);
  EXPECT_EQ(At<ULONG32>(dump, names[0].Rva), 1u);
  EXPECT_EQ(At<ULONG32>(dump, names[0].Rva + 4), GetCurrentThreadId());
  const auto name_rva = At<ULONG64>(dump, names[0].Rva + 8);
  const std::wstring name = L"dump \u00e9crit";
  EXPECT_EQ(At<ULONG32>(dump, name_rva), name.size() * 2);
  EXPECT_EQ(FixedText(dump, name_rva + 4, name.size() + 1), name);

  // The misc info, appended: the process id and its times, the start as a time_t of this run.
  const auto misc = StreamsOf(dump, MiscInfoStream);
  ASSERT_EQ(misc.size(), 1u);
  const auto info = At<MINIDUMP_MISC_INFO>(dump, misc[0].Rva);
  EXPECT_EQ(info.SizeOfInfo, sizeof info);
  EXPECT_EQ(info.Flags1, static_cast<ULONG32>(MINIDUMP_MISC1_PROCESS_ID | MINIDUMP_MISC1_PROCESS_TIMES));
  EXPECT_EQ(info.ProcessId, GetCurrentProcessId());
  const auto now = static_cast<ULONG32>(std::time(nullptr));
  EXPECT_LE(info.ProcessCreateTime, now);
  EXPECT_GT(info.ProcessCreateTime + 3600, now) << "this process started within the hour";

  // The reason: Breakpad's assertion record, the text in its expression field.
  const auto assertion = StreamsOf(dump, kBreakpadAssertionStream);
  ASSERT_EQ(assertion.size(), 1u);
  EXPECT_EQ(assertion[0].DataSize, 776u);
  EXPECT_EQ(FixedText(dump, assertion[0].Rva, kAssertionTextCharacters),
            L"launcher failure 9 DigestMismatch: the game is not the one shipped");
}

TEST_F(ProcessStreamsTest, AMiscInfoWithoutTheTimesGetsThemInPlaceAndWhatTheDumpHasStays) {
  MINIDUMP_MISC_INFO pid_only = {};
  pid_only.SizeOfInfo = sizeof pid_only;
  pid_only.Flags1 = MINIDUMP_MISC1_PROCESS_ID;
  pid_only.ProcessId = GetCurrentProcessId();
  const std::string before = WithStream(DumpOfThisThread(), MiscInfoStream, Bytes(pid_only));
  const std::string dump = Add(before, L"");
  EXPECT_TRUE(result_.process_times);
  EXPECT_FALSE(result_.crash_reason) << "no reason, no assertion";
  const auto misc = StreamsOf(dump, MiscInfoStream);
  ASSERT_EQ(misc.size(), 1u);
  EXPECT_EQ(misc[0].Rva, StreamsOf(before, MiscInfoStream)[0].Rva);
  EXPECT_NE(At<MINIDUMP_MISC_INFO>(dump, misc[0].Rva).Flags1 & MINIDUMP_MISC1_PROCESS_TIMES, 0u);
  EXPECT_TRUE(StreamsOf(dump, kBreakpadAssertionStream).empty());

  // Run again: everything is there now, so nothing changes.
  const std::string again = Add(dump, L"a reason");
  EXPECT_FALSE(result_.process_times);
  EXPECT_EQ(result_.thread_names, 0u) << "the names stream is there already";
  EXPECT_TRUE(result_.crash_reason);
  const std::string third = Add(again, L"another reason");
  EXPECT_FALSE(result_.crash_reason) << "an assertion the dump has stays the one";
  EXPECT_EQ(third, again);
}

TEST(LauncherFailureReasonTest, NamesTheLaunchersOwnCodesAndNoOther) {
  EXPECT_EQ(LauncherFailureReason(9),
            L"launcher failure 9 DigestMismatch: the game or the driver's program is not the one shipped (digest mismatch)");
  EXPECT_EQ(LauncherFailureReason(0xFFFFFFFD), L"launcher failure 0xFFFFFFFD CrashHandlerStart: the crash handler did not start");
  EXPECT_EQ(LauncherFailureReason(0xC0000005), L"");
  EXPECT_EQ(LauncherFailureReason(10), L"") << "10 is no failure of the launcher";
}

}  // namespace
