// WriteHostDump against a live sample game: the dump's symbol session and its attempts.
#include "dump/dump_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/dbghelp_functions.h"
#include "process_start.h"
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
    if (testfiles::StartProcess(program.c_str(), line, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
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
  LONGLONG size_at_start;      // the file's size when the call began
  LONGLONG position_at_start;  // and where a write would have gone
  HANDLE process;              // the process handle the dump was asked of
};
std::vector<WriterCall> calls;
bool refuse_pointers = false;  // the stand-in fails every call that carries exception pointers
bool refuse_all = false;

BOOL WINAPI StandInWriter(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                          PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user,
                          PMINIDUMP_CALLBACK_INFORMATION callback) {
  LARGE_INTEGER size = {}, position = {};
  const LARGE_INTEGER none = {};
  GetFileSizeEx(file, &size);
  SetFilePointerEx(file, none, &position, FILE_CURRENT);
  calls.push_back(
      WriterCall{static_cast<DWORD>(type), exception != nullptr, size.QuadPart, position.QuadPart, process});
  if (refuse_all || (refuse_pointers && exception != nullptr)) {
    // As dbghelp's own writer may: part of a dump written, then the failure.
    DWORD written = 0;
    WriteFile(file, "MDMP, then no more", 18, &written, nullptr);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The real writer, as the reporter takes it: from the system folder's dbghelp.dll.
  const DbghelpFunctions* dbghelp = Dbghelp();
  return dbghelp != nullptr && dbghelp->MiniDumpWriteDump(process, process_id, file, type, exception, user, callback);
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
  // Writes the dump into a new file at path_, as the report does.
  DumpResult Write(const HostException& exception, MiniDumpWriter writer = nullptr) {  // null: dbghelp's own
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    const DumpResult result = WriteHostDump(host_.process(), host_.id(), exception, DumpKind::kMini, file, path_, writer);
    CloseHandle(file);
    return result;
  }
  LONGLONG FileSize() const {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  Host host_;
  std::wstring path_;
};

TEST_F(WriteHostDumpTest, WritesADumpThroughItsOwnSymbolSession) {
  const DumpResult result = Write(HostException{});
  ASSERT_TRUE(result.written) << result.error;
  EXPECT_FALSE(result.with_exception);
  EXPECT_EQ(result.flags, kRichMiniDumpFlags);
  EXPECT_EQ(Head(path_, 4), "MDMP");
  // A second dump of the same process opens a session again: the first one was ended.
  EXPECT_TRUE(Write(HostException{}).written);
}

// dbghelp keeps a session per process handle until SymCleanup: one left open would keep its
// module list and memory for the rest of the reporter's run. Once the dump is written, the handle
// it was written through has no session left to end.
TEST_F(WriteHostDumpTest, TheSymbolSessionEndsWithTheDump) {
  ASSERT_TRUE(Write(HostException{}, StandInWriter).written);
  ASSERT_EQ(calls.size(), 1u);
  const DbghelpFunctions* dbghelp = Dbghelp();
  ASSERT_NE(dbghelp, nullptr);
  EXPECT_FALSE(dbghelp->SymCleanup(calls[0].process)) << "the session of the dump's process handle was left open";
}

TEST_F(WriteHostDumpTest, PointersThatDbghelpRefusesAreLeftOutOnTheNextTry) {
  refuse_pointers = true;
  const DumpResult result = Write(ExceptionOf(host_), StandInWriter);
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
  const DumpResult result = Write(ExceptionOf(host_), StandInWriter);
  ASSERT_TRUE(result.written) << result.error;
  EXPECT_TRUE(result.with_exception);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].with_pointers);
}

TEST_F(WriteHostDumpTest, ADumpThatNeverWritesLeavesAnEmptyFileAndItsError) {
  refuse_all = true;
  const DumpResult result = Write(ExceptionOf(host_), StandInWriter);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(FileSize(), 0);
  // Each try began on an empty file, at its start: the last one's bytes were taken away.
  for (const WriterCall& call : calls) {
    EXPECT_EQ(call.size_at_start, 0);
    EXPECT_EQ(call.position_at_start, 0);
  }
  // Without an exception there is nothing to leave out: two tries only.
  calls.clear();
  EXPECT_FALSE(Write(HostException{}, StandInWriter).written);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
