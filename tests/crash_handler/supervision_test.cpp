#include "supervision.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "announce_file.h"
#include "crash_handler_test_support.h"
#include "process_start.h"

namespace {

using chtest::CrashHandlerTest;

constexpr DWORD kHostWaitMilliseconds = 180000;

struct HostRun {
  DWORD exit_code = 0xFFFFFFFF;
  std::string log;
};

// Copies the test host (and, when `reporter` is given, that program as the crash reporter)
// into this case's own folder, and runs the host there with `mode`.
class SupervisionTest : public CrashHandlerTest {
 protected:
  void Prepare(const wchar_t* reporter) {
    folder_ = testfiles::FreshFolder();
    const std::wstring bin = testfiles::ProgramFolder();
    ASSERT_TRUE(CopyFileW((bin + L"\\crash_handler_test_host.exe").c_str(), (folder_ + L"\\host.exe").c_str(), FALSE));
    if (reporter != nullptr) {
      ASSERT_TRUE(CopyFileW((bin + L"\\" + reporter).c_str(),
                            (folder_ + L"\\bootstrappercrashhandler.exe").c_str(), FALSE));
    }
  }

  HostRun Run(const wchar_t* mode, const wchar_t* reporter_mode) {
    SetEnvironmentVariableW(L"FAKE_REPORTER_MODE", reporter_mode);
    std::wstring command = L"\"" + folder_ + L"\\host.exe\" " + mode;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    HostRun run;
    if (!testfiles::StartProcess(nullptr, command, FALSE, 0, nullptr, folder_.c_str(), &startup, &process)) {
      ADD_FAILURE() << "the host did not start: " << GetLastError();
      return run;
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, kHostWaitMilliseconds), static_cast<DWORD>(WAIT_OBJECT_0));
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.log = testfiles::ReadAll(folder_ + L"\\host.log");
    return run;
  }

  // The reporter's path as the library spells it: drive, "\", the folder, "\", the name.
  std::string AppPath() const {
    const std::wstring path = folder_.substr(0, 2) + L"\\" + folder_.substr(2) + L"\\\\bootstrappercrashhandler.exe";
    return testfiles::Narrow(path);
  }

  std::wstring folder_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(SupervisionTest, StartRefusesMisuseInProcess) {
  EXPECT_FALSE(CrashHandler_Start());
  EXPECT_TRUE(chtest::HasLine(3, "The library hasn't been successfully initialized before.\n"));
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.thread_exit_callback = nullptr;
  ASSERT_TRUE(CrashHandler_Init(&info));
  EXPECT_FALSE(CrashHandler_Start());
  EXPECT_TRUE(chtest::HasLine(3, "One of the thread callback is equal to nullptr. Must be initialized in "
                                 "CrashHandlerInitInfo struct.\n"));
}

TEST_F(SupervisionTest, MissingReporterIsReportedWithItsPath) {
  Prepare(nullptr);
  const HostRun run = Run(L"start", L"exit");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.log.find("The external crash handler exec at [" + AppPath() + "] hasn't been found.\n"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("Crash handler app process created."), std::string::npos);
}

TEST_F(SupervisionTest, ThreadThatCannotStartIsReported) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(L"refuse-thread", L"exit");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.log.find("Impossible to create the crash handler thread.\n"), std::string::npos) << run.log;
  EXPECT_FALSE(testfiles::Exists(folder_ + L"\\runs.log"));
}

// A shared mutex whose name exists already is another process's: the start fails before any
// reporter could take that mutex for a hand-over.
TEST_F(SupervisionTest, ASharedMutexNameThatExistsAlreadyFailsTheStart) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(L"squatted", L"exit");
  EXPECT_EQ(run.exit_code, 1u);
  const std::regex line(R"(Failed to create the shared mutex \[namedMutex-\d{8}-\d{9}\] \( Code 183 \)\.\n)");
  EXPECT_TRUE(std::regex_search(run.log, line)) << run.log;
  EXPECT_FALSE(testfiles::Exists(folder_ + L"\\runs.log"));
  EXPECT_EQ(run.log.find("host: thread exit callback"), std::string::npos) << run.log;
}

struct TakenName {
  const wchar_t* mode;
  const char* line;  // the start's refusal, as a regular expression
};

void PrintTo(const TakenName& c, std::ostream* out) { *out << testfiles::Narrow(c.mode); }

class TakenNameTest : public SupervisionTest, public testing::WithParamInterface<TakenName> {};

// The run's named objects are its own or the start fails: a name taken by another kind of object,
// a ready event's name made first, or a new mutex owned by someone else before the crash handler
// thread takes it. No reporter starts, and the refusal names the object and the error.
TEST_P(TakenNameTest, FailsTheStart) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(GetParam().mode, L"exit");
  EXPECT_EQ(run.exit_code, 1u) << run.log;
  EXPECT_TRUE(std::regex_search(run.log, std::regex(GetParam().line))) << run.log;
  EXPECT_FALSE(testfiles::Exists(folder_ + L"\\runs.log"));
  EXPECT_EQ(run.log.find("Crash handler app process created."), std::string::npos) << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Names, TakenNameTest,
    testing::Values(
        TakenName{L"squatted-event", R"(Failed to create the shared mutex \[namedMutex-\d{8}-\d{9}\] \( Code 6 \)\.\n)"},
        TakenName{L"squatted-ready",
                  R"(Failed to create the crash handler app's ready event \[namedMutex-\d{8}-\d{9}-ready\] \( Code 183 \)\.\n)"},
        TakenName{L"squatted-ready-mutex",
                  R"(Failed to create the crash handler app's ready event \[namedMutex-\d{8}-\d{9}-ready\] \( Code 6 \)\.\n)"},
        TakenName{L"taken-before-thread",
                  R"(Failed to take the shared mutex \[namedMutex-\d{8}-\d{9}\] \( Code 258 \)\.\n)"}),
    [](const testing::TestParamInfo<TakenName>& info) {
      std::string name;
      bool upper = true;
      for (const wchar_t* c = info.param.mode; *c != L'\0'; ++c) {
        if (*c == L'-') {
          upper = true;
          continue;
        }
        name += static_cast<char>(upper ? towupper(*c) : *c);
        upper = false;
      }
      return name;
    });

// A reporter that ended before the crash is started again for it, and one that comes up slower
// than the pause after the release still gets the crash: the hand-over waits until it is ready.
TEST_F(SupervisionTest, ACrashWaitsForARestartedReporterThatIsSlowToBeReady) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(L"crash-soon", L"slow-after-first");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(announce::ReadAnnouncement(folder_ + L"\\handover.txt"),
            std::optional<std::string>("acquired datafile crashed"))
      << run.log;
  EXPECT_EQ(Count(testfiles::ReadAll(folder_ + L"\\runs.log"), "run\n"), 2u) << run.log;
  EXPECT_NE(run.log.find("Attempting to restart it ( 1 / 5 attempt(s) )"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("host: signal returned\n"), std::string::npos) << run.log;
}

// A crash signalled while the crash handler thread is busy outside its wait (restarting a reporter,
// for longer than the crashing thread's pause) is still handed over: the crashing thread's wait does
// not take the signal meant for that thread.
TEST_F(SupervisionTest, ACrashSignalledWhileTheThreadRestartsTheReporterIsHandedOver) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(L"crash-while-restarting", L"slow-after-first");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(announce::ReadAnnouncement(folder_ + L"\\handover.txt"),
            std::optional<std::string>("acquired datafile crashed"))
      << run.log;
  const size_t exit_line = run.log.find("host: thread exit callback\n");
  ASSERT_NE(exit_line, std::string::npos) << run.log;
  EXPECT_LT(run.log.find("Attempting to restart it ( 1 / 5 attempt(s) )"), exit_line) << run.log;
  EXPECT_NE(run.log.find("host: signal returned\n"), std::string::npos) << run.log;
}

TEST_F(SupervisionTest, ReporterThatEndsAtOnceIsRestartedFiveTimesThenGivenUp) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(L"start", L"exit");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(Count(testfiles::ReadAll(folder_ + L"\\runs.log"), "run\n"), 6u);
  EXPECT_EQ(Count(run.log, "Crash handler app process created.\n"), 6u);
  size_t at = run.log.find("Generated command line: [");
  ASSERT_NE(at, std::string::npos);
  for (unsigned attempt = 1; attempt <= 5; ++attempt) {
    const std::string line = "Crash handler app isn't running. Attempting to restart it ( " +
                             std::to_string(attempt) + " / 5 attempt(s) ).\n";
    const size_t next = run.log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << run.log;
    at = next;
  }
  const size_t given_up =
      run.log.find("Crash handler app isn't running. Maximum attempts reached. Clearing the thread.\n", at);
  ASSERT_NE(given_up, std::string::npos) << run.log;
  EXPECT_LT(given_up, run.log.find("host: thread exit callback\n"));
  EXPECT_EQ(Count(run.log, "Generated command line: ["), 1u);  // restarts reuse the line
  EXPECT_EQ(run.log.find("Impossible to release the mutex"), std::string::npos);
}

TEST_F(SupervisionTest, CrashIsHandedOverThroughTheSharedMutex) {
  Prepare(L"fake_crash_reporter.exe");
  const HostRun run = Run(L"crash", L"hold");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(announce::ReadAnnouncement(folder_ + L"\\handover.txt"),
            std::optional<std::string>("acquired datafile crashed"));
  EXPECT_EQ(Count(run.log, "Crash handler app process created.\n"), 1u);
  EXPECT_EQ(run.log.find("Attempting to restart"), std::string::npos) << run.log;
  // The thread ended its hand-over and the crashing thread came back from its wait.
  EXPECT_NE(run.log.find("host: thread exit callback\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("host: signal returned\n"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Impossible to"), std::string::npos) << run.log;

  // What the reporter parsed from its command line.
  const std::string arguments = announce::ReadAnnouncement(folder_ + L"\\argv.txt").value_or("");
  EXPECT_EQ(arguments.rfind(AppPath() + "\n--project\nbootstrapper\n--engine_pid\n", 0), 0u) << arguments;
  EXPECT_NE(arguments.find("\n--engine_exec_name\nhost.exe\n"), std::string::npos);
  EXPECT_NE(arguments.find("\n--fullpath_kiva_launcher\n" + AppPath().substr(0, AppPath().size() - 28) + "\n"),
            std::string::npos)
      << arguments;
  const std::regex mutex_name("\n--shared_mutex_name\nnamedMutex-\\d{8}-\\d{9}\n");
  EXPECT_TRUE(std::regex_search(arguments, mutex_name)) << arguments;
  EXPECT_NE(arguments.find("\n--opt-allow_crash_upload\n--opt-allow_dump_generation\n--opt-packaged_build\n"),
            std::string::npos);
}

}  // namespace
