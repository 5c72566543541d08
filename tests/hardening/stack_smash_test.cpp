// The stack protector and a fortified call at work in a program built like the shipped ones: an
// overrun of a buffer on the stack ends the process at once with STATUS_STACK_BUFFER_OVERRUN,
// through no exception handler; a copy that fits returns normally.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "announce_file.h"
#include "process_start.h"
#include "test_files.h"

namespace {

constexpr DWORD kStackBufferOverrun = 0xC0000409;  // STATUS_STACK_BUFFER_OVERRUN
constexpr DWORD kEndGuardMs = 60000;  // a guard against a hung case only

DWORD RunSmash(const std::wstring& arguments) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\stack_smash.exe";
  std::wstring command_line = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!testfiles::StartProcess(program.c_str(), command_line, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW failed (" << GetLastError() << ")";
    return 0;
  }
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, kEndGuardMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    ADD_FAILURE() << "stack_smash.exe " << testfiles::Narrow(arguments) << " did not end";
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return code;
}

struct SmashCase {
  const char* name;
  const wchar_t* arguments;
  DWORD exit_code;
};

void PrintTo(const SmashCase& c, std::ostream* out) { *out << c.name; }

class StackSmashTest : public testing::TestWithParam<SmashCase> {};

TEST_P(StackSmashTest, EndsWithItsCode) {
  EXPECT_EQ(RunSmash(GetParam().arguments), GetParam().exit_code) << std::hex << GetParam().exit_code;
}

INSTANTIATE_TEST_SUITE_P(Table, StackSmashTest, testing::Values(
    SmashCase{"StackCopyThatFits", L"stack 16", 0},
    SmashCase{"StackOverrun", L"stack 64", kStackBufferOverrun},
    SmashCase{"FortifiedCopyThatFits", L"fortify 16", 0},
    SmashCase{"FortifiedOverrun", L"fortify 64", kStackBufferOverrun}),
    [](const testing::TestParamInfo<SmashCase>& info) { return std::string(info.param.name); });

// The guard that catches those overruns is set up before main, anew in each process: never the
// fixed value it starts from, and not the same in two runs (a guard an attacker can know is none).
TEST(StackGuardTest, IsSetUpAnewInEachProcess) {
  const std::wstring folder = testfiles::FreshFolder();
  std::string guards[2];
  for (int run = 0; run < 2; ++run) {
    const std::wstring file = folder + L"\\guard-" + std::to_wstring(run);
    ASSERT_EQ(RunSmash(L"guard \"" + file + L"\""), 0u);
    guards[run] = announce::ReadAnnouncement(file).value_or("");
    ASSERT_FALSE(guards[run].empty());
    EXPECT_NE(guards[run], "2b992ddfa232") << "the guard kept its fixed start value";
  }
  EXPECT_NE(guards[0], guards[1]);
}

}  // namespace
