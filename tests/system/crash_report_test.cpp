// Crash reports of the real launcher under Wine, with the real reporter beside it: a raised failure
// and a real access violation each leave info.json, "~crashed" and datafile.json in the run's temp
// folder and a report (dump, copied files, manifest) in the user's crash report folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "breakpad.h"
#include "crash_exception_info.h"
#include "failure_codes.h"
#include "game_support.h"
#include "harness.h"
#include "instance_watch.h"
#include "poll_until.h"
#include "report_json.h"
#include "test_files.h"
#include "thread_description.h"
#include "winedbg.h"

namespace {

using systest::FindReporterIn;
using systest::QuoteArgument;
using systest::RunTempFolders;
using systest::Sandbox;
using testfiles::ReadStrictJson;
using testfiles::Text;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kStartGuardMs = 60000;
constexpr DWORD kEndGuardMs = 120000;
// Longer than any case waits on it; the case ends it.
constexpr int kOutlivesTheCaseMs = 180000;

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kStackOverflow = 0xC00000FD;
// The code of an exception raised in the launcher from outside: no code the launcher has itself.
constexpr DWORD kInjectedCode = 0xE0001234;

using testfiles::PollUntil;

// The launcher installed in `folder` (with its reporter and configuration), run from there.
systest::RunResult RunInstalledLauncher(const std::wstring& folder, const std::wstring& arguments,
                                        systest::RunOptions options) {
  const std::wstring launcher = folder + L"\\bootstrapper.exe";
  options.working_dir = folder;
  return systest::RunProgram(launcher, QuoteArgument(launcher) + L" " + arguments, options);
}

// A launcher that refuses its install folder: installed under "Downloads" inside the sandbox.
std::wstring InstallUnderDownloads(const Sandbox& sandbox) {
  const std::wstring folder = sandbox.install_dir() + L"\\Downloads\\Game";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(sandbox.Install(L"bootstrapper.exe", folder));
  EXPECT_TRUE(sandbox.Install(L"bootstrappercrashhandler.exe", folder));
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()), folder);
  return folder;
}

// `path` with each run of backslashes as one, as the file system reads it.
std::string SingleSeparators(const std::string& path) {
  std::string single;
  for (char c : path) {
    if (c != '\\' || single.empty() || single.back() != '\\') single += c;
  }
  return single;
}

std::wstring FileName(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// Every file under `folder`, at any depth, whose name is one of `names`.
std::vector<std::wstring> FilesNamed(const std::wstring& folder, const std::vector<std::wstring>& names) {
  std::vector<std::wstring> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::wstring name = it->path().filename().wstring();
    if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(it->path().wstring());
  }
  return found;
}


const JsonValue& Member(const JsonValue& object, const char* key) {
  static const JsonValue kMissing;
  const JsonValue* value = object.Find(key);
  EXPECT_NE(value, nullptr) << "no member " << key;
  return value != nullptr ? *value : kMissing;
}

// A boolean member as "true" or "false"; anything else as "(not a boolean)".
std::string Boolean(const JsonValue& object, const char* key) {
  const JsonValue& value = Member(object, key);
  if (value.kind != JsonValue::Kind::kBool) return "(not a boolean)";
  return value.boolean ? "true" : "false";
}

// What a case expects of a run's crash summary and report.
struct ExpectedCrash {
  DWORD exit_code;
  const char* exception_code;  // in info.json, signed decimal
  const char* win32_error;     // in info.json, signed decimal
  const char* manifest_code;   // in the reporter's manifest
  const char* crash_reason = nullptr;  // a raised failure's reason as the server shows it; none for a real crash
};

// What a crash server's processor shows of the launcher's process in `dump`: its threads by their
// names, its uptime, and a raised failure's reason in words beside its exception, which stays as
// raised (the code, the non-continuable flag).
void ExpectServerView(const std::wstring& dump, const ExpectedCrash& expected) {
  const std::string output = testfiles::BreakpadStackwalk(dump);
  const testfiles::BreakpadProcessView view = testfiles::BreakpadProcess(output);
  for (const wchar_t* name : {kMainThreadName, kOverflowRunnerThreadName, kCrashHandlerThreadName}) {
    EXPECT_TRUE(std::find(view.thread_names.begin(), view.thread_names.end(), testfiles::Narrow(name)) !=
                view.thread_names.end())
        << "no thread named " << testfiles::Narrow(name) << " among " << view.thread_names.size() << " thread(s)";
  }
  // The names as the dump's stream holds them, read by Breakpad's own dumper.
  const std::string streams = testfiles::BreakpadMinidumpDump(dump);
  for (const wchar_t* name : {kMainThreadName, kOverflowRunnerThreadName, kCrashHandlerThreadName}) {
    EXPECT_NE(streams.find("thread_name                 = \"" + testfiles::Narrow(name) + "\""), std::string::npos)
        << testfiles::Narrow(name);
  }
  EXPECT_EQ(view.uptime.find("not available"), std::string::npos) << view.uptime;
  EXPECT_NE(view.uptime.find(" seconds"), std::string::npos) << view.uptime;
  if (expected.crash_reason == nullptr) {
    EXPECT_EQ(view.assertion, "") << "a real crash has no reason but its exception";
    return;
  }
  char raised[32];
  std::snprintf(raised, sizeof raised, "0x%08lx / 0x00000001", static_cast<unsigned long>(expected.exit_code));
  EXPECT_EQ(view.crash_reason, raised);
  // Breakpad names no kind of the launcher's (its two are the runtime's own), so it says "unknown".
  EXPECT_EQ(view.assertion, std::string("Unknown assertion type 0x00000000 ") + expected.crash_reason);
}

// Checks the run's temp folder and the reporter's report of the run that `result` ended; returns
// the report folder (empty when there is none).
std::wstring ExpectCrashReport(const Sandbox& sandbox, const systest::RunResult& result, const ExpectedCrash& expected) {
  EXPECT_EQ(result.exit_code, expected.exit_code);
  const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
  EXPECT_EQ(runs.size(), 1u) << "one run, one temp folder";
  if (runs.size() != 1) return {};
  const std::wstring& temp = runs[0];
  const std::wstring time_code = FileName(temp);

  // info.json: one line of strict JSON with the failure's code and error.
  const std::wstring summary_path = temp + L"\\info.json";
  const std::string summary = testfiles::ReadAll(summary_path);
  const JsonValue info = ReadStrictJson(summary_path);
  EXPECT_NE(summary.find(std::string("\"exception_code\": ") + expected.exception_code + ","), std::string::npos)
      << summary;
  EXPECT_NE(summary.find(std::string("\"win32_error\": ") + expected.win32_error + ","), std::string::npos) << summary;
  EXPECT_EQ(Text(info, "exception_code"), expected.exception_code);
  EXPECT_EQ(Text(info, "service_name"), sandbox.service_name());
  EXPECT_EQ(summary.find('\n'), std::string::npos) << summary;

  // The evidence file, empty, and the data file that lists the summary for every archive.
  EXPECT_TRUE(testfiles::Exists(temp + L"\\~crashed"));
  EXPECT_EQ(testfiles::ReadAll(temp + L"\\~crashed"), "");
  const JsonValue data = ReadStrictJson(temp + L"\\datafile.json");
  const JsonValue& files = Member(data, "crashfiles");
  EXPECT_EQ(files.items.size(), 1u);
  if (!files.items.empty()) {
    const JsonValue& file = files.items[0];
    EXPECT_EQ(Text(file, "zipname"), "info.json");
    // The library joins its folders to the temp path, which ends in a backslash already.
    EXPECT_EQ(SingleSeparators(Text(file, "fullpath")), testfiles::Narrow(summary_path));
    EXPECT_EQ(Text(file, "priority"), "mandatory");
    EXPECT_EQ(Text(file, "archive_target"), "all_dumps");
    EXPECT_EQ(Member(file, "mark_delete").kind, JsonValue::Kind::kBool);
    EXPECT_FALSE(Member(file, "mark_delete").boolean);
  }

  // The reporter's report of this run, found by the run's time code.
  const std::wstring report = systest::CrashReportsFolder() + L"\\" + time_code;
  const std::string dump = testfiles::ReadAll(report + L"\\minidump.dmp");
  EXPECT_EQ(dump.substr(0, 4), "MDMP") << testfiles::Narrow(report) << "\n"
                                       << testfiles::ReadAll(temp + L"\\bootstrappercrashhandler.log");
  EXPECT_EQ(testfiles::ReadAll(report + L"\\info.json"), summary);
  const JsonValue manifest = ReadStrictJson(report + L"\\manifest.json");
  EXPECT_EQ(Text(Member(manifest, "exception"), "code"), expected.manifest_code);
  EXPECT_EQ(Text(manifest, "time_code"), testfiles::Narrow(time_code));
  EXPECT_EQ(Text(Member(manifest, "host"), "pid"), std::to_string(result.process_id));
  EXPECT_EQ(Text(Member(manifest, "host"), "exe_name"), "bootstrapper.exe");
  // The launcher's build, from its version resource, beside the protocol versions, which stay.
  const JsonValue& versions = Member(manifest, "versions");
  EXPECT_EQ(Text(versions, "product"), BOOTSTRAPPER_PRODUCT_VERSION);
  EXPECT_EQ(Text(versions, "reporter"), "0.21.4");
  EXPECT_EQ(Text(versions, "library"), "0.24.1");
  // What a crash server's processor makes of the dump: all of it, the launcher named by its id.
  testfiles::ExpectReadByBreakpad(report + L"\\minidump.dmp", {sandbox.launcher()});
  ExpectServerView(report + L"\\minidump.dmp", expected);
  return report;
}

// ---- Raised failures ------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  bool refused_folder;  // installed under "Downloads"; otherwise a second instance
  ExpectedCrash expected;
  const char* log_line;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class RaisedFailureReportTest : public testing::TestWithParam<FailureCase> {};

TEST_P(RaisedFailureReportTest, LeavesTheSummaryTheDataFileAndTheReportersReport) {
  const FailureCase& c = GetParam();
  Sandbox sandbox;
  std::wstring folder = sandbox.install_dir();
  HANDLE first_instance = nullptr;
  if (c.refused_folder) {
    folder = InstallUnderDownloads(sandbox);
  } else {
    sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
    // This test holds the service-named mutex, as a running launcher does.
    first_instance = CreateMutexA(nullptr, TRUE, sandbox.service_name().c_str());
    ASSERT_NE(first_instance, nullptr);
  }
  systest::RunOptions options = sandbox.Options();
  options.timeout_ms = kEndGuardMs;
  const systest::RunResult result = RunInstalledLauncher(folder, L"game.exe", options);
  if (first_instance != nullptr) CloseHandle(first_instance);

  ExpectCrashReport(sandbox, result, c.expected);
  EXPECT_TRUE(systest::HasMessage(sandbox.ReadLog(folder), c.log_line)) << sandbox.ReadLog(folder);
}

INSTANTIATE_TEST_SUITE_P(Table, RaisedFailureReportTest, testing::Values(
    FailureCase{"RefusedInstallFolder", true,
                {kFailureRefusedInstallFolder, "11", "148", "0x0000000B",
                 "launcher failure 11 RefusedInstallFolder: the game is installed in the Desktop, temp or Downloads "
                 "folder"},
                "Invalid install path.\n"},
    FailureCase{"SecondInstance", false,
                {kFailureGeneral, "-1", "183", "0xFFFFFFFF",
                 "launcher failure 0xFFFFFFFF General: the configuration, the arguments, a previous game or a second "
                 "launcher"},
                "Bootstrapper process already exists.\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- The record's texts in the summary ----------------------------------------------------

// Bytes 0x80 to 0xFF in the record's project and service name reach info.json as UTF-8, each text
// taken in the ANSI code page (1252 in this prefix); the file is read with the strict check.
TEST(CrashSummaryTextTest, HighBytesOfTheRecordsTextsReachTheSummaryAsUtf8) {
  ASSERT_EQ(GetACP(), 1252u) << "the expected texts below are those of Windows-1252";
  Sandbox sandbox;
  const std::wstring folder = InstallUnderDownloads(sandbox);  // fails after the configuration: 11
  BootstrapData record = systest::MakeBootstrapData(sandbox.service_name());
  strcpy(record.project, "Caf\xe9 \x80\xff");
  const std::string service = sandbox.service_name().substr(0, 27) + "\xe9\x9f\xa0";
  memset(record.service_name, 0, sizeof record.service_name);
  strcpy(record.service_name, service.c_str());
  sandbox.WriteConfig(record, folder);
  systest::RunOptions options = sandbox.Options();
  options.timeout_ms = kEndGuardMs;
  const systest::RunResult result = RunInstalledLauncher(folder, L"game.exe", options);
  EXPECT_EQ(result.exit_code, kFailureRefusedInstallFolder);

  const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
  ASSERT_EQ(runs.size(), 1u);
  const JsonValue info = ReadStrictJson(runs[0] + L"\\info.json");
  EXPECT_EQ(Text(info, "project"), "Caf\xc3\xa9 \xe2\x82\xac\xc3\xbf");
  EXPECT_EQ(Text(info, "service_name"), sandbox.service_name().substr(0, 27) + "\xc3\xa9\xc5\xb8\xc2\xa0");
}

// ---- A real crash ---------------------------------------------------------------------------

// Starts a thread in `process` at a system function that writes through its argument, given an
// address that no process maps: the thread faults inside that function. System DLLs lie at the
// same address in every process, so this process's address of the function is the target's too.
HANDLE StartFaultingThread(HANDLE process, DWORD* thread_id) {
  // Not a function that asks the kernel to write (a system call fails with an error instead).
  const FARPROC writer = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "InitializeSListHead");
  if (writer == nullptr) return nullptr;
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<uintptr_t>(writer));
  void* const kUnmappedAddress = reinterpret_cast<void*>(8);  // the first page is never mapped
  return CreateRemoteThread(process, nullptr, 0, routine, kUnmappedAddress, 0, thread_id);
}

// Whether the reporter of the case's one run says, within the guard, that it watches its host; the
// run's temp folder in `temp` as soon as there is one.
bool ReporterWatches(const Sandbox& sandbox, std::wstring* temp) {
  return PollUntil(kStartGuardMs, [&] {
    const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
    if (runs.size() != 1) return false;
    *temp = runs[0];
    return testfiles::ReadAll(*temp + L"\\bootstrappercrashhandler.log").find("Watching the host") != std::string::npos;
  });
}

// A sample game that outlives the case, started from a folder beside the install folder: the
// launcher's "--gamepid" step waits on it, so that the launcher stays while the case acts on it.
auto StartPreviousGameOutside(const Sandbox& sandbox) {
  const std::wstring outside = sandbox.root() + L"\\previous";
  CreateDirectoryW(outside.c_str(), nullptr);
  EXPECT_TRUE(sandbox.Install(L"sample_game.exe", outside));
  return systest::StartSampleGame(sandbox, outside + L"\\sample_game.exe",
                                  L"--run-ms " + std::to_wstring(kOutlivesTheCaseMs));
}

// The launcher waits in its "--gamepid" step on a sample game outside its folder; a thread started
// in it then faults for real. The reporter, already watching, dumps the faulting thread.
TEST(RealCrashReportTest, AnAccessViolationIsReportedWithADumpOfTheFaultingThread) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  const auto previous = StartPreviousGameOutside(sandbox);
  systest::RunningProgram launcher(
      sandbox.launcher(), sandbox.LauncherCommandLine(L"game.exe --gamepid " + std::to_wstring(previous->process_id())),
      sandbox.Options());
  ASSERT_TRUE(launcher.started());

  // The crash is handed over only once the reporter runs and watches its host.
  ASSERT_TRUE(PollUntil(kStartGuardMs, [&] { return FindReporterIn(sandbox.install_dir()) != 0; }))
      << "no reporter from the sandbox runs";
  std::wstring temp;
  ASSERT_TRUE(ReporterWatches(sandbox, &temp)) << testfiles::ReadAll(temp + L"\\bootstrappercrashhandler.log");
  ASSERT_TRUE(systest::IsRunning(launcher)) << "the launcher left its wait";

  DWORD faulting_thread = 0;
  HANDLE thread = StartFaultingThread(launcher.process(), &faulting_thread);
  ASSERT_NE(thread, nullptr) << GetLastError();
  CloseHandle(thread);
  const systest::RunResult result = launcher.Wait(kEndGuardMs);
  TerminateProcess(previous->process(), 1);

  const std::wstring report = ExpectCrashReport(sandbox, result, {kAccessViolation, "-1073741819", "0", "0xC0000005"});
  ASSERT_FALSE(report.empty());
  const JsonValue manifest = ReadStrictJson(report + L"\\manifest.json");
  const JsonValue& exception = Member(manifest, "exception");
  EXPECT_EQ(Text(exception, "thread_id"), std::to_string(faulting_thread));
  EXPECT_EQ(sandbox.ReadLog(), "");  // a crash is no launcher failure: nothing was logged

  // The debugger loads the dump and shows the faulting thread at the faulting instruction.
  if (testfiles::WinedbgPath().empty()) GTEST_SKIP() << "no winedbg.exe here";
  const std::string backtrace = testfiles::WinedbgBacktrace(report + L"\\minidump.dmp", kEndGuardMs);
  ASSERT_FALSE(backtrace.empty()) << "winedbg.exe printed nothing for the dump";
  const std::string top_frame = testfiles::TopFrame(backtrace);
  ASSERT_FALSE(top_frame.empty()) << backtrace;
  EXPECT_NE(top_frame.find(testfiles::WinedbgAddress(Text(exception, "address"))), std::string::npos) << top_frame;
}

// Loads overflow_thread.dll (beside this test) into `process` with a remote LoadLibraryW: its
// thread then overflows its stack. False when the load could not be asked for.
bool LoadOverflowingThread(HANDLE process) {
  const std::wstring dll = testfiles::ProgramFolder() + L"\\overflow_thread.dll";
  const SIZE_T bytes = (dll.size() + 1) * sizeof(wchar_t);
  void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (remote == nullptr || !WriteProcessMemory(process, remote, dll.c_str(), bytes, nullptr)) return false;
  const FARPROC load = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW");
  const HANDLE thread = CreateRemoteThread(
      process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<uintptr_t>(load)), remote, 0,
      nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

struct OverflowCase {
  const char* name;
  const wchar_t* guarantee;  // the overflowing thread's SetThreadStackGuarantee, or nullptr
};

void PrintTo(const OverflowCase& c, std::ostream* out) { *out << c.name; }

class StackOverflowReportTest : public testing::TestWithParam<OverflowCase> {};

// A thread of the launcher overflows its stack: what the overflow left of it is too little for the
// crash path, which still writes the summary, hands the crash over and ends the launcher with the
// overflow's code.
TEST_P(StackOverflowReportTest, LeavesTheSummaryAndAReport) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  const auto previous = StartPreviousGameOutside(sandbox);
  systest::RunOptions options = sandbox.Options();
  if (GetParam().guarantee != nullptr) options.environment.emplace_back(L"OVERFLOW_THREAD_GUARANTEE", GetParam().guarantee);
  systest::RunningProgram launcher(
      sandbox.launcher(), sandbox.LauncherCommandLine(L"game.exe --gamepid " + std::to_wstring(previous->process_id())),
      options);
  ASSERT_TRUE(launcher.started());
  std::wstring temp;
  ASSERT_TRUE(ReporterWatches(sandbox, &temp)) << testfiles::ReadAll(temp + L"\\bootstrappercrashhandler.log");

  ASSERT_TRUE(LoadOverflowingThread(launcher.process())) << GetLastError();
  const systest::RunResult result = launcher.Wait(kEndGuardMs);
  TerminateProcess(previous->process(), 1);
  const std::wstring report = ExpectCrashReport(sandbox, result, {kStackOverflow, "-1073741571", "0", "0xC00000FD"});
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(Text(Member(ReadStrictJson(report + L"\\manifest.json"), "exception"), "code"), "0xC00000FD");
}

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflowReportTest,
                         testing::Values(OverflowCase{"KeepingTheLaunchersGuarantee", L"65536"},
                                         OverflowCase{"WithoutAGuarantee", nullptr}),
                         [](const testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

// ---- Crash reporting that cannot do its whole work ------------------------------------------

TEST(MissingReporterTest, EndsTheRunWithMinusThreeAndItsLine) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  ASSERT_TRUE(DeleteFileW((sandbox.install_dir() + L"\\bootstrappercrashhandler.exe").c_str()));
  const systest::RunResult result = sandbox.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, kFailureCrashHandlerStart);
  EXPECT_EQ(systest::LogMessages(sandbox.ReadLog()), std::vector<std::string>{"Failed to start crash handler\n"});
  // The filter was in place already: the failure still leaves its summary.
  const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(testfiles::ReadAll(runs[0] + L"\\info.json").find("\"exception_code\": -3,"), std::string::npos)
      << testfiles::ReadAll(runs[0] + L"\\info.json");
}

struct UnwritableTempCase {
  const char* name;
  bool file;  // TMP names a file; otherwise a folder below one that does not exist
};

void PrintTo(const UnwritableTempCase& c, std::ostream* out) { *out << c.name; }

class UnwritableTempTest : public testing::TestWithParam<UnwritableTempCase> {};

TEST_P(UnwritableTempTest, TheRunStillEndsWithItsCodeWithoutASummary) {
  Sandbox sandbox;
  const std::wstring folder = InstallUnderDownloads(sandbox);
  const std::wstring tmp = sandbox.root() + (GetParam().file ? L"\\tmp-file" : L"\\missing\\tmp");
  if (GetParam().file) {
    ASSERT_TRUE(testfiles::WriteAll(tmp, "a file where the temp folder should be"));
  }
  systest::RunOptions options = sandbox.Options();
  options.tmp = tmp;
  options.timeout_ms = kEndGuardMs;
  const systest::RunResult result = RunInstalledLauncher(folder, L"game.exe", options);
  EXPECT_EQ(result.exit_code, kFailureRefusedInstallFolder);
  EXPECT_TRUE(systest::HasMessage(sandbox.ReadLog(folder), "Invalid install path.\n")) << sandbox.ReadLog(folder);
  if (GetParam().file) {
    EXPECT_EQ(testfiles::ReadAll(tmp), "a file where the temp folder should be");
  } else {
    EXPECT_FALSE(testfiles::Exists(sandbox.root() + L"\\missing"));
  }
  // No summary, evidence or data file anywhere the run could reach: not in its TMP, nor beside it,
  // nor in the install folder (its working folder), nor in the sandbox's usual TMP.
  for (const std::wstring& written : FilesNamed(sandbox.root(), {L"info.json", L"~crashed", L"datafile.json"})) {
    ADD_FAILURE() << "a crash file without a temp folder: " << testfiles::Narrow(written);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnwritableTempTest, testing::Values(
    UnwritableTempCase{"TmpNamesAFile", true},
    UnwritableTempCase{"TmpBelowAMissingFolder", false}),
    [](const testing::TestParamInfo<UnwritableTempCase>& info) { return std::string(info.param.name); });

// ---- Crashes that no reporter waits for -----------------------------------------------------

// A launcher that waits in its "--gamepid" step on a sample game outside its folder, its reporter
// watching it: the stage for a crash made from outside.
struct WaitingLauncher {
  std::unique_ptr<systest::RunningProgram> previous;
  std::unique_ptr<systest::RunningProgram> launcher;
  std::wstring temp;  // the run's temp folder
  DWORD reporter_pid = 0;

  explicit WaitingLauncher(const Sandbox& sandbox) {
    sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
    const std::wstring outside = sandbox.root() + L"\\previous";
    CreateDirectoryW(outside.c_str(), nullptr);
    EXPECT_TRUE(sandbox.Install(L"sample_game.exe", outside));
    previous = systest::StartSampleGame(sandbox, outside + L"\\sample_game.exe",
                                        L"--run-ms " + std::to_wstring(kOutlivesTheCaseMs));
    launcher = std::make_unique<systest::RunningProgram>(
        sandbox.launcher(),
        sandbox.LauncherCommandLine(L"game.exe --gamepid " + std::to_wstring(previous->process_id())),
        sandbox.Options());
  }
  ~WaitingLauncher() { TerminateProcess(previous->process(), 1); }

  // True once the reporter runs and watches its host, with the launcher still in its wait.
  bool Ready(const Sandbox& sandbox) {
    if (!launcher->started()) return false;
    if (!PollUntil(kStartGuardMs, [&] { return (reporter_pid = FindReporterIn(sandbox.install_dir())) != 0; })) {
      return false;
    }
    const bool watching = PollUntil(kStartGuardMs, [&] {
      const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
      if (runs.size() != 1) return false;
      temp = runs[0];
      return testfiles::ReadAll(temp + L"\\bootstrappercrashhandler.log").find("Watching the host") != std::string::npos;
    });
    return watching && systest::IsRunning(*launcher);
  }
};

// The address of the launcher's exception record, as its reporter's command line gives it; 0 when
// it cannot be read.
uint64_t ExceptionRecordAddress(DWORD reporter_pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, reporter_pid);
  if (process == nullptr) return 0;
  ProcessCommandLine line;
  uint64_t address = 0;
  if (line.Read(process, reporter_pid)) {
    const std::wstring text(line.text(), line.length());
    const std::wstring option = L"--exception_info_addr ";
    const size_t at = text.find(option);
    if (at != std::wstring::npos) address = std::wcstoull(text.c_str() + at + option.size(), nullptr, 10);
  }
  CloseHandle(process);
  return address;
}

// A thread started in `process` at ntdll's RtlRaiseStatus: it raises a non-continuable exception
// with `code`, as a failure of the launcher's own does, and the launcher's filter serves it.
HANDLE StartRaisingThread(HANDLE process, DWORD code) {
  const FARPROC raise = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlRaiseStatus");
  if (raise == nullptr) return nullptr;
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<uintptr_t>(raise));
  return CreateRemoteThread(process, nullptr, 0, routine, reinterpret_cast<void*>(static_cast<uintptr_t>(code)), 0,
                            nullptr);
}

// The crash path faults on its own thread: the page of the exception record, which only the crash
// path writes, is made read-only before an exception is raised. The launcher ends at once with
// the first exception's code instead of waiting for ever; the reporter, whose mutex comes back
// abandoned, reports what the launcher left, without a dump.
TEST(CrashPathFaultTest, AFaultInsideTheFilterEndsTheRunWithTheFirstCode) {
  Sandbox sandbox;
  WaitingLauncher stage(sandbox);
  ASSERT_TRUE(stage.Ready(sandbox)) << testfiles::ReadAll(stage.temp + L"\\bootstrappercrashhandler.log");
  HANDLE reporter = OpenProcess(SYNCHRONIZE, FALSE, stage.reporter_pid);
  ASSERT_NE(reporter, nullptr);
  const uint64_t record = ExceptionRecordAddress(stage.reporter_pid);
  ASSERT_NE(record, 0u);
  DWORD old_protection = 0;
  ASSERT_TRUE(VirtualProtectEx(stage.launcher->process(), reinterpret_cast<void*>(static_cast<uintptr_t>(record)),
                               sizeof(CrashExceptionInfo), PAGE_READONLY, &old_protection))
      << GetLastError();

  HANDLE thread = StartRaisingThread(stage.launcher->process(), kInjectedCode);
  ASSERT_NE(thread, nullptr) << GetLastError();
  CloseHandle(thread);
  const systest::RunResult result = stage.launcher->Wait(kEndGuardMs);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, kInjectedCode);
  EXPECT_EQ(WaitForSingleObject(reporter, kEndGuardMs), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(reporter);

  // The summary was written before the fault, with the first exception's code.
  EXPECT_NE(testfiles::ReadAll(stage.temp + L"\\info.json").find("\"exception_code\": -536866252,"),
            std::string::npos)
      << testfiles::ReadAll(stage.temp + L"\\info.json");
  EXPECT_TRUE(testfiles::Exists(stage.temp + L"\\~crashed"));

  // The report without a dump: what the launcher left, and the manifest says why.
  const std::wstring report = systest::CrashReportsFolder() + L"\\" + FileName(stage.temp);
  const std::string log = testfiles::ReadAll(stage.temp + L"\\bootstrappercrashhandler.log");
  EXPECT_FALSE(testfiles::Exists(report + L"\\minidump.dmp")) << log;
  const JsonValue manifest = ReadStrictJson(report + L"\\manifest.json");
  EXPECT_EQ(Boolean(manifest, "handed_over"), "false") << log;
  EXPECT_EQ(Text(manifest, "host_exit_code"), "0xE0001234");
  EXPECT_EQ(Boolean(Member(manifest, "dump"), "written"), "false");
  EXPECT_EQ(Boolean(manifest, "crash_evidence"), "true");
  EXPECT_EQ(Text(Member(manifest, "host"), "pid"), std::to_string(result.process_id));
}

// The reporter has died when the crash comes: it is started again at the hand-over, before the
// mutex is released, and the crash ends in one report with a dump.
TEST(CrashHandOverTest, AReporterThatHasDiedIsStartedAgainForTheCrash) {
  Sandbox sandbox;
  WaitingLauncher stage(sandbox);
  ASSERT_TRUE(stage.Ready(sandbox)) << testfiles::ReadAll(stage.temp + L"\\bootstrappercrashhandler.log");
  HANDLE reporter = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, stage.reporter_pid);
  ASSERT_NE(reporter, nullptr);
  ASSERT_TRUE(TerminateProcess(reporter, 1));
  ASSERT_EQ(WaitForSingleObject(reporter, kEndGuardMs), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(reporter);

  // At once: the crash comes before the supervision's next look at its reporter.
  HANDLE thread = StartFaultingThread(stage.launcher->process(), nullptr);
  ASSERT_NE(thread, nullptr) << GetLastError();
  CloseHandle(thread);
  const systest::RunResult result = stage.launcher->Wait(kEndGuardMs);
  const std::wstring report = ExpectCrashReport(sandbox, result, {kAccessViolation, "-1073741819", "0", "0xC0000005"});
  EXPECT_FALSE(testfiles::Exists(report + L"-2")) << "one crash, one report";
  EXPECT_NE(testfiles::ReadAll(stage.temp + L"\\bootstrappercrashhandler.log").find("a crash is handed over"),
            std::string::npos);
}

// The library's own crash handler thread faults (in a host that links the library, with the real
// reporter beside it): that thread hands its crash over itself, and the crash ends in one report
// with a dump of that thread.
TEST(CrashHandOverTest, ACrashOnTheCrashHandlerThreadIsHandedOverByThatThread) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.Install(L"crash_handler_test_host.exe"));
  const std::wstring host = sandbox.install_dir() + L"\\crash_handler_test_host.exe";
  systest::RunOptions options = sandbox.Options();
  options.timeout_ms = kEndGuardMs;
  const systest::RunResult result =
      systest::RunProgram(host, QuoteArgument(host) + L" crash-on-handler-thread", options);
  const std::string host_log = testfiles::ReadAll(sandbox.install_dir() + L"\\host.log");
  EXPECT_EQ(result.exit_code, kAccessViolation) << host_log;

  const std::vector<std::wstring> runs = RunTempFolders(sandbox.tmp_dir());
  ASSERT_EQ(runs.size(), 1u);
  const std::string log = testfiles::ReadAll(runs[0] + L"\\bootstrappercrashhandler.log");
  const std::wstring report = systest::CrashReportsFolder() + L"\\" + FileName(runs[0]);
  EXPECT_EQ(testfiles::ReadAll(report + L"\\minidump.dmp").substr(0, 4), "MDMP") << log << host_log;
  EXPECT_FALSE(testfiles::Exists(report + L"-2")) << "one crash, one report";
  const JsonValue manifest = ReadStrictJson(report + L"\\manifest.json");
  EXPECT_EQ(Boolean(manifest, "handed_over"), "true");
  EXPECT_EQ(Text(Member(manifest, "exception"), "code"), "0xC0000005");
  const std::string fault_line = "host: fault on thread " + Text(Member(manifest, "exception"), "thread_id") + "\n";
  EXPECT_NE(host_log.find(fault_line), std::string::npos) << host_log;
  EXPECT_NE(host_log.find("host: signal returned\n"), std::string::npos) << host_log;
  testfiles::ExpectReadByBreakpad(report + L"\\minidump.dmp", {host});
}

}  // namespace
