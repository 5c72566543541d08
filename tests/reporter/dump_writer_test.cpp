// WriteHostDump against a live sample game: the dump's symbol session and its attempts.
#include "dump_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

// A sample game that runs until the case ends it.
class Host {
 public:
  Host() {
    const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
    std::wstring line = L"\"" + program + L"\" --run-ms 60000";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
      Sleep(500);  // its modules are loaded once it runs
    } else {
      ADD_FAILURE() << "could not start the sample game (" << GetLastError() << ")";
    }
  }
  ~Host() {
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 1);
    WaitForSingleObject(info_.hProcess, INFINITE);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  HANDLE process() const { return info_.hProcess; }
  DWORD id() const { return info_.dwProcessId; }
  DWORD thread_id() const { return info_.dwThreadId; }

 private:
  PROCESS_INFORMATION info_ = {};
};

std::string Head(const std::wstring& path, size_t bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  std::string head(bytes, '\0');
  DWORD read = 0;
  ReadFile(file, &head[0], static_cast<DWORD>(bytes), &read, nullptr);
  CloseHandle(file);
  head.resize(read);
  return head;
}

// What the stand-in writer saw of each call, and whether it let the real one write.
struct WriterCall {
  DWORD flags;
  bool with_pointers;
};
std::vector<WriterCall> calls;
bool refuse_pointers = false;  // the stand-in fails every call that carries exception pointers
bool refuse_all = false;

BOOL WINAPI StandInWriter(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                          PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user,
                          PMINIDUMP_CALLBACK_INFORMATION callback) {
  calls.push_back(WriterCall{static_cast<DWORD>(type), exception != nullptr});
  if (refuse_all || (refuse_pointers && exception != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return MiniDumpWriteDump(process, process_id, file, type, exception, user, callback);
}

// An exception as the reporter reads it from a host, naming the host's first thread; the record's
// address is the host's image base, readable but no exception record.
HostException ExceptionOf(const Host& host) {
  HostException exception;
  exception.info_read = true;
  exception.info.ThreadId = host.thread_id();
  exception.info.ExceptionPointers = 0x140000000;
  exception.info.ClientPointers = 1;
  return exception;
}

constexpr DWORD kRichMiniDumpFlags = 0x1064;  // normal, thread info, unloaded modules, handles, indirect memory

class WriteHostDumpTest : public testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    refuse_pointers = false;
    refuse_all = false;
    path_ = testfiles::FreshFolder() + L"\\minidump.dmp";
  }
  Host host_;
  std::wstring path_;
};

TEST_F(WriteHostDumpTest, WritesADumpThroughItsOwnSymbolSession) {
  const DumpResult result = WriteHostDump(host_.process(), host_.id(), HostException{}, DumpKind::kMini, path_);
  ASSERT_TRUE(result.written) << result.error;
  EXPECT_FALSE(result.with_exception);
  EXPECT_EQ(result.flags, kRichMiniDumpFlags);
  EXPECT_EQ(Head(path_, 4), "MDMP");
  // A second dump of the same process opens a session again: the first one was ended.
  EXPECT_TRUE(WriteHostDump(host_.process(), host_.id(), HostException{}, DumpKind::kMini, path_).written);
}

TEST_F(WriteHostDumpTest, PointersThatDbghelpRefusesAreLeftOutOnTheNextTry) {
  refuse_pointers = true;
  const DumpResult result = WriteHostDump(host_.process(), host_.id(), ExceptionOf(host_), DumpKind::kMini, path_,
                                          StandInWriter);
  ASSERT_TRUE(result.written) << result.error;
  EXPECT_FALSE(result.with_exception);
  EXPECT_EQ(result.flags, kRichMiniDumpFlags);
  EXPECT_EQ(Head(path_, 4), "MDMP");
  // Both sets of flags with the pointers, then the first once more without them.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].with_pointers);
  EXPECT_EQ(calls[0].flags, kRichMiniDumpFlags);
  EXPECT_TRUE(calls[1].with_pointers);
  EXPECT_EQ(calls[1].flags, static_cast<DWORD>(MiniDumpNormal));
  EXPECT_FALSE(calls[2].with_pointers);
  EXPECT_EQ(calls[2].flags, kRichMiniDumpFlags);
}

TEST_F(WriteHostDumpTest, PointersThatDbghelpTakesAreWrittenAtTheFirstTry) {
  const DumpResult result = WriteHostDump(host_.process(), host_.id(), ExceptionOf(host_), DumpKind::kMini, path_,
                                          StandInWriter);
  ASSERT_TRUE(result.written) << result.error;
  EXPECT_TRUE(result.with_exception);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].with_pointers);
}

TEST_F(WriteHostDumpTest, ADumpThatNeverWritesLeavesNoFileAndItsError) {
  refuse_all = true;
  const DumpResult result = WriteHostDump(host_.process(), host_.id(), ExceptionOf(host_), DumpKind::kMini, path_,
                                          StandInWriter);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(GetFileAttributesW(path_.c_str()), INVALID_FILE_ATTRIBUTES);
  // Without an exception there is nothing to leave out: two tries only.
  calls.clear();
  EXPECT_FALSE(WriteHostDump(host_.process(), host_.id(), HostException{}, DumpKind::kMini, path_, StandInWriter).written);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
