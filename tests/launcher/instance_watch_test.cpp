#include "instance_watch.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "launch_token.h"
#include "process_start.h"
#include "test_files.h"

namespace {

struct FolderCase {
  const wchar_t* path;
  const wchar_t* folder;
  bool inside;
};

void PrintTo(const FolderCase& c, std::ostream* out) {
  *out << testfiles::Narrow(c.path) << " in " << testfiles::Narrow(c.folder);
}

class FolderPrefixTest : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderPrefixTest, PathBeginsWithTheFolderInAnyAsciiCase) {
  EXPECT_EQ(StartsWithFolder(GetParam().path, GetParam().folder), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderPrefixTest, testing::Values(
    FolderCase{L"C:\\Games\\Game\\game.exe", L"C:\\Games\\Game", true},
    FolderCase{L"C:\\Games\\Game\\bin\\x64\\child.exe", L"C:\\Games\\Game", true},
    FolderCase{L"c:\\GAMES\\game\\game.exe", L"C:\\Games\\Game", true},
    // No backslash is needed after the folder: a sibling whose name begins with it counts.
    FolderCase{L"C:\\Games\\Game2\\game.exe", L"C:\\Games\\Game", true},
    FolderCase{L"C:\\Games\\Game", L"C:\\Games\\Game", true},
    FolderCase{L"C:\\Games\\Gam", L"C:\\Games\\Game", false},
    FolderCase{L"C:\\Games\\Other\\game.exe", L"C:\\Games\\Game", false},
    FolderCase{L"D:\\Games\\Game\\game.exe", L"C:\\Games\\Game", false},
    FolderCase{L"", L"C:\\Games\\Game", false},
    // Only A to Z fold.
    FolderCase{L"C:\\\u00c9t\u00e9\\game.exe", L"C:\\\u00e9t\u00e9", false},
    FolderCase{L"C:\\\u00e9t\u00e9\\game.exe", L"C:\\\u00e9t\u00e9", true}));

TEST(LaunchTokenTest, IsTwentyFourLowerCaseLettersAndDigits) {
  ASSERT_EQ(kLaunchTokenLength, 24u);
  for (size_t i = 0; i < kLaunchTokenLength; ++i) {
    const wchar_t c = kLaunchToken[i];
    EXPECT_TRUE((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9')) << i;
  }
}

TEST(LaunchTokenTest, IsFoundAnywhereWithinTheCountedLengthOnlyAndOnlyInItsOwnCase) {
  const std::wstring token = kLaunchToken;
  std::wstring upper = token;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  const std::wstring line = L"game.exe " + token + L" -x";
  EXPECT_TRUE(HasLaunchToken(line.c_str(), line.size()));
  EXPECT_TRUE(HasLaunchToken(token.c_str(), token.size()));
  EXPECT_TRUE(HasLaunchToken((L"x" + token).c_str(), token.size() + 1));
  // The counted length ends the text, terminator or not.
  EXPECT_FALSE(HasLaunchToken(line.c_str(), 9 + token.size() - 1));
  EXPECT_FALSE(HasLaunchToken(token.c_str(), 0));
  EXPECT_FALSE(HasLaunchToken(nullptr, 100));
  EXPECT_FALSE(HasLaunchToken(upper.c_str(), upper.size()));
  EXPECT_FALSE(HasLaunchToken(token.substr(1).c_str(), token.size() - 1));
}

// ---- Other processes ----------------------------------------------------------------------

// A sample game started by this test with a command line of its choice; ended at scope exit.
class Child {
 public:
  Child(const std::wstring& program, std::wstring command_line) : command_line_(command_line) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (testfiles::StartProcess(program.c_str(), command_line, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      id_ = info.dwProcessId;
    } else {
      ADD_FAILURE() << "could not start " << testfiles::Narrow(program) << " (" << GetLastError() << ")";
    }
  }
  ~Child() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
  }
  DWORD id() const { return id_; }
  HANDLE handle() const { return process_; }
  // Its identity as the watch keeps it: the id and the creation time.
  MarkedProcess identity() const {
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    GetProcessTimes(process_, &created, &exited, &kernel, &user);
    return MarkedProcess{id_, static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) |
                                                    created.dwLowDateTime)};
  }
  void End() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
  }
  const std::wstring& command_line() const { return command_line_; }

 private:
  std::wstring command_line_;
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

std::wstring ReadCommandLineOf(DWORD process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  EXPECT_NE(process, nullptr) << GetLastError();
  ProcessCommandLine command_line;
  const bool read = command_line.Read(process, process_id);
  CloseHandle(process);
  EXPECT_TRUE(read);
  return read ? std::wstring(command_line.text(), command_line.length()) : L"";
}

// Under Wine a new process fills in its own process parameters as it starts, so a read right after
// CreateProcess may find none yet, or a line still being written: read until two reads agree.
std::wstring ReadCommandLineOfStartedChild(DWORD process_id) {
  std::wstring previous;
  for (int attempt = 0; attempt < 500; ++attempt) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    ProcessCommandLine command_line;
    const bool read = process != nullptr && command_line.Read(process, process_id);
    if (process != nullptr) CloseHandle(process);
    std::wstring current = read ? std::wstring(command_line.text(), command_line.length()) : L"";
    if (!current.empty() && current == previous) return current;
    previous = current;
    Sleep(10);
  }
  ADD_FAILURE() << "the command line of process " << process_id << " never read the same twice";
  return previous;
}

TEST(ProcessCommandLineTest, ReadsThisProcesssOwnCommandLine) {
  EXPECT_EQ(ReadCommandLineOf(GetCurrentProcessId()), GetCommandLineW());
}

TEST(ProcessCommandLineTest, ReadsAnotherProcesssCommandLineWholeUpToItsLength) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
  for (size_t padding : {size_t{0}, size_t{30000}}) {
    const std::wstring line = L"\"" + program + L"\" --run-ms 60000 " + std::wstring(padding, L'p') + L" " +
                              kLaunchToken;
    Child child(program, line);
    const std::wstring read = ReadCommandLineOfStartedChild(child.id());
    EXPECT_EQ(read.size(), line.size());
    EXPECT_TRUE(read == line);
    EXPECT_TRUE(HasLaunchToken(read.c_str(), read.size()));
  }
}

TEST(ProcessCommandLineTest, AProcessThatCannotBeOpenedForReadingGivesNothing) {
  ProcessCommandLine command_line;
  EXPECT_FALSE(command_line.Read(nullptr, 0));
  EXPECT_EQ(command_line.text(), nullptr);
  EXPECT_EQ(command_line.length(), 0u);
}

TEST(LauncherFolderTest, ThisProcessLiesInItsOwnFolderAndACopyElsewhereDoesNot) {
  EXPECT_TRUE(IsInLauncherFolder(GetCurrentProcess()));

  const std::wstring elsewhere = testfiles::FreshFolder();
  const std::wstring copy = elsewhere + L"\\sample_game.exe";
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\sample_game.exe").c_str(), copy.c_str(), FALSE));
  Child child(copy, L"\"" + copy + L"\" --run-ms 60000 " + kLaunchToken);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.id());
  ASSERT_NE(process, nullptr);
  EXPECT_FALSE(IsInLauncherFolder(process));
  CloseHandle(process);
}

}  // namespace

// ---- Folder results kept between passes ---------------------------------------------------

TEST(FolderResultsTest, AnswersOnlyForTheSameIdAndCreationTimeFromTheLastPass) {
  static FolderResults results;  // too large for the stack
  results.BeginPass();
  EXPECT_TRUE(results.Keep(100, 5000, true));
  EXPECT_TRUE(results.Keep(8, 7000, false));
  results.BeginPass();
  bool inside = false;
  EXPECT_TRUE(results.Find(100, 5000, inside));
  EXPECT_TRUE(inside);
  EXPECT_TRUE(results.Find(8, 7000, inside));
  EXPECT_FALSE(inside);
  // A new process with a reused id is never taken for the old one.
  EXPECT_FALSE(results.Find(100, 5001, inside));
  EXPECT_FALSE(results.Find(8, 6999, inside));
  EXPECT_FALSE(results.Find(9, 7000, inside));
  // What this pass does not keep again is gone at the next one: the table follows each pass's list.
  EXPECT_TRUE(results.Keep(8, 7000, false));
  results.BeginPass();
  EXPECT_FALSE(results.Find(100, 5000, inside));
  EXPECT_TRUE(results.Find(8, 7000, inside));
  results.Clear();
  EXPECT_FALSE(results.Find(8, 7000, inside));
}

TEST(FolderResultsTest, KeepsNothingWithoutACreationTime) {
  static FolderResults results;
  results.BeginPass();
  EXPECT_FALSE(results.Keep(100, 0, false));
  results.BeginPass();
  bool inside = true;
  EXPECT_FALSE(results.Find(100, 0, inside));
}

TEST(FolderResultsTest, StaysWithinItsCapacityOverManyPassesAndFindsEveryKeptResult) {
  static FolderResults results;
  for (int pass = 0; pass < 60; ++pass) {
    results.BeginPass();
    // More processes than it holds, listed in an order unlike the id order, with new ones each pass.
    for (DWORD i = 0; i < FolderResults::kCapacity + 100; ++i) {
      const DWORD id = (i * 7919u) % 100000u + 4;
      results.Keep(id, 1000 + pass / 2, id % 3 == 0);
    }
    EXPECT_EQ(results.kept(), FolderResults::kCapacity);
  }
  results.BeginPass();
  bool inside = false;
  for (DWORD i = 0; i < FolderResults::kCapacity; ++i) {
    const DWORD id = (i * 7919u) % 100000u + 4;
    ASSERT_TRUE(results.Find(id, 1000 + 59 / 2, inside)) << id;
    EXPECT_EQ(inside, id % 3 == 0);
  }
  EXPECT_FALSE(results.Find((FolderResults::kCapacity * 7919u) % 100000u + 4, 1000 + 59 / 2, inside));
}

TEST(WatchPassTest, FindsAMarkedProcessAtEveryPassWhileItRuns) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
  Child child(program, L"\"" + program + L"\" --run-ms 60000 " + kLaunchToken);
  Sleep(500);  // the child's command line is in place once it runs
  // The later passes answer from the kept folder results for every process but this one.
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(RunWatchPass()) << pass;
}

// ---- The first check of a pass: the process that ended the last one ----------------------
// Other cases of this program may run marked sample games beside this one at the same time, so
// these cases follow the watch's identity of their own children, never the end of the watch.

namespace {

bool SameProcess(const MarkedProcess& a, const MarkedProcess& b) {
  return a.process_id == b.process_id && a.create_time == b.create_time;
}

std::wstring MarkedLine(const std::wstring& program, const std::wstring& options = L"") {
  return L"\"" + program + L"\" --run-ms 60000 " + options + kLaunchToken;
}

}  // namespace

TEST(WatchFirstCheckTest, AnswersAloneWhileTheLastMarkedProcessRuns) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
  Child child(program, MarkedLine(program));
  Sleep(500);
  ASSERT_TRUE(RunWatchPass());
  // The walk keeps the creation time that GetProcessTimes gives, so the first check can confirm it.
  const MarkedProcess found = LastMarkedProcess();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, found.process_id);
  ASSERT_NE(process, nullptr);
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  ASSERT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
  CloseHandle(process);
  EXPECT_EQ(found.create_time,
            static_cast<LONGLONG>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime));

  SetLastMarkedProcess(child.identity());
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(RunWatchPass()) << pass;
    EXPECT_FALSE(LastWatchPassWalkedTheList()) << pass;
    EXPECT_TRUE(SameProcess(LastMarkedProcess(), child.identity())) << pass;
  }
}

// A new process under a reused id is not the old one: the creation time tells them apart, and the
// pass reads the whole list. The child stands in for the successor, its id kept with another time.
TEST(WatchFirstCheckTest, AReusedProcessIdIsNotTakenForTheLastMarkedProcess) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
  Child child(program, MarkedLine(program));
  Sleep(500);
  MarkedProcess predecessor = child.identity();
  predecessor.create_time -= 10000000;  // started a second earlier
  SetLastMarkedProcess(predecessor);
  EXPECT_TRUE(RunWatchPass());
  EXPECT_TRUE(LastWatchPassWalkedTheList());
  EXPECT_FALSE(SameProcess(LastMarkedProcess(), predecessor));
  // The walk found a marked process and keeps it with its own creation time.
  if (LastMarkedProcess().process_id == child.id()) {
    EXPECT_TRUE(SameProcess(LastMarkedProcess(), child.identity()));
  }
}

// The command line is read again at every first check: a process whose token is gone no longer counts.
TEST(WatchFirstCheckTest, AMarkedProcessThatLosesItsMarkNoLongerCounts) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
  Child child(program, MarkedLine(program, L"--drop-token-ms 1500 "));
  Sleep(500);
  SetLastMarkedProcess(child.identity());
  ASSERT_TRUE(RunWatchPass());
  ASSERT_FALSE(LastWatchPassWalkedTheList());
  Sleep(2500);  // the child has overwritten its token
  EXPECT_NE(ReadCommandLineOf(child.id()).find(L"xxxxxxxx"), std::wstring::npos);
  RunWatchPass();
  EXPECT_TRUE(LastWatchPassWalkedTheList());
  EXPECT_NE(LastMarkedProcess().process_id, child.id());
}

// The last marked process ends while another lives: the pass walks the list and finds the other.
TEST(WatchFirstCheckTest, TheLastMarkedProcessEndingLeavesTheWalkToFindAnother) {
  const std::wstring program = testfiles::ProgramFolder() + L"\\sample_game.exe";
  Child first(program, MarkedLine(program));
  Child second(program, MarkedLine(program));
  Sleep(500);
  SetLastMarkedProcess(first.identity());
  ASSERT_TRUE(RunWatchPass());
  ASSERT_FALSE(LastWatchPassWalkedTheList());
  first.End();
  EXPECT_TRUE(RunWatchPass());
  EXPECT_TRUE(LastWatchPassWalkedTheList());
  EXPECT_NE(LastMarkedProcess().process_id, first.id());
  // An ended process still held open (here by this test) keeps its id and times but does not count.
  SetLastMarkedProcess(first.identity());
  EXPECT_TRUE(RunWatchPass());
  EXPECT_TRUE(LastWatchPassWalkedTheList());
  SetLastMarkedProcess(second.identity());
  EXPECT_TRUE(RunWatchPass());
  EXPECT_FALSE(LastWatchPassWalkedTheList());
}
