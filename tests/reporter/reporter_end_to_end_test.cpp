// The built reporter under Wine, driven by crash_test_host, which plays the crash handler
// library's side of the contract: a real access violation handed over through the shared mutex.
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "announce_file.h"
#include "argv_quoting.h"
#include "breakpad.h"
#include "poll_until.h"
#include "process_start.h"
#include "report_json.h"
#include "test_files.h"
#include "unix_links.h"
#include "winedbg.h"

namespace {

using testfiles::Text;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kStartGuardMs = 60000;
constexpr DWORD kEndGuardMs = 330000;  // Wine's dbghelp is slow under load; a full dump can take minutes

constexpr wchar_t kTimeCode[] = L"20240105-070809004";
constexpr DWORD kAccessViolation = 0xC0000005;

struct HostRun {
  std::wstring folder;       // the case's own folder
  std::wstring temp;         // the host's temp folder ("--folder_temp")
  std::wstring reports;      // the host's crash report folder
  DWORD host_pid = 0;
  DWORD host_exit = 0;
  DWORD reporter_exit = 0;
  bool finished = false;     // both processes ended within the guards
  std::string log;           // the reporter's log
};

std::wstring UniqueName(const wchar_t* kind) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::wstring(L"reporter-test-") + kind + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         testfiles::Widen(info->name());
}

using testfiles::PollUntil;

using testfiles::ExitCodeOf;

// The name of the mutex that the case's host shares with its reporter.
std::wstring SharedMutexName() { return L"namedMutex-" + UniqueName(L"mutex"); }

// What a case does around the run, as an unelevated process of the same user would.
struct Interference {
  // The case's folders and the host's temp folder exist; the host has not started.
  std::function<void(const HostRun& run)> before_start;
  // The reporter has named its report folder (`report`) and writes the dump.
  std::function<void(const HostRun& run, const std::wstring& report)> during_report;
};

// The reporter's log: in the host's temp folder, or in the user's temp folder when that one could
// not be opened (lines of other cases' reporters may be there too).
std::string ReporterLogOf(const HostRun& run) {
  std::string log = testfiles::ReadAll(run.temp + L"\\bootstrappercrashhandler.log");
  if (log.find("Watching the host") != std::string::npos) return log;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  return log + testfiles::ReadAll(std::wstring(temp) + L"bootstrappercrashhandler.log");
}

// The folder named by reporter `pid`'s "The report goes to [...]" line; empty while there is none.
std::wstring NamedReportFolder(const std::string& log, DWORD pid) {
  const std::string marker = "[pid " + std::to_string(pid) + "] The report goes to [";
  const size_t start = log.find(marker);
  if (start == std::string::npos) return {};
  const size_t end = log.find(']', start + marker.size());
  if (end == std::string::npos) return {};
  return testfiles::Widen(log.substr(start + marker.size(), end - start - marker.size()));
}

// Starts the host with `flags`, waits until its reporter watches, lets the host go (crash or exit)
// and waits for both to end.
HostRun RunHost(const std::wstring& mode, const std::vector<std::wstring>& flags,
               const std::function<void(const std::wstring& reports)>& prepare = nullptr,
               const Interference& interference = {}) {
  HostRun run;
  run.folder = testfiles::FreshFolderWithLinks();
  run.temp = run.folder + L"\\temp\\" + kTimeCode;
  run.reports = run.folder + L"\\crash_reports";
  if (prepare) {
    CreateDirectoryW(run.reports.c_str(), nullptr);
    prepare(run.reports);
  }
  if (interference.before_start) {
    CreateDirectoryW((run.folder + L"\\temp").c_str(), nullptr);
    CreateDirectoryW(run.temp.c_str(), nullptr);
    interference.before_start(run);
  }
  const std::wstring bin = testfiles::ProgramFolder();
  const std::wstring go_name = UniqueName(L"go");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, go_name.c_str());
  EXPECT_NE(go, nullptr);

  std::wstring line = QuoteArgumentAlways(bin + L"\\crash_test_host.exe") + L" --reporter " +
                      QuoteArgumentAlways(bin + L"\\bootstrappercrashhandler.exe") + L" --case " + QuoteArgumentAlways(run.folder) +
                      L" --time-code " + kTimeCode + L" --mutex " + QuoteArgumentAlways(SharedMutexName()) +
                      L" --go " + QuoteArgumentAlways(go_name) + L" --mode " + mode;
  for (const std::wstring& flag : flags) line += L" " + flag;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION host = {};
  if (!testfiles::StartProcess(nullptr, line, FALSE, 0, nullptr, nullptr, &startup, &host)) {
    ADD_FAILURE() << "the host did not start: " << GetLastError();
    return run;
  }
  CloseHandle(host.hThread);
  run.host_pid = host.dwProcessId;

  HANDLE reporter = nullptr;
  DWORD reporter_pid = 0;
  const std::wstring pid_path = run.folder + L"\\reporter.pid";
  std::optional<unsigned long> announced_pid;
  PollUntil(kStartGuardMs, [&] {
    announced_pid = announce::ReadAnnouncedNumber(pid_path);
    return announced_pid || WaitForSingleObject(host.hProcess, 0) == WAIT_OBJECT_0;
  });
  if (announced_pid) {
    reporter_pid = *announced_pid;
    reporter = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, reporter_pid);
  }
  EXPECT_NE(reporter, nullptr) << "no reporter; host exit code " << ExitCodeOf(host.hProcess);

  // The host may go once its reporter watches the mutex.
  const std::wstring log_path = run.temp + L"\\bootstrappercrashhandler.log";
  const std::string watching = "Watching the host " + std::to_string(run.host_pid) + " ";
  PollUntil(kStartGuardMs, [&] {
    return ReporterLogOf(run).find(watching) != std::string::npos || reporter == nullptr ||
           WaitForSingleObject(reporter, 0) == WAIT_OBJECT_0;
  });
  SetEvent(go);
  if (interference.during_report) {
    std::wstring report;
    PollUntil(kEndGuardMs, [&] {
      report = NamedReportFolder(ReporterLogOf(run), reporter_pid);
      return !report.empty() || reporter == nullptr || WaitForSingleObject(reporter, 0) == WAIT_OBJECT_0;
    });
    EXPECT_FALSE(report.empty()) << "the reporter named no report folder";
    if (!report.empty()) interference.during_report(run, report);
  }

  const bool host_ended = WaitForSingleObject(host.hProcess, kEndGuardMs) == WAIT_OBJECT_0;
  const bool reporter_ended = reporter != nullptr && WaitForSingleObject(reporter, kEndGuardMs) == WAIT_OBJECT_0;
  run.finished = host_ended && reporter_ended;
  run.host_exit = ExitCodeOf(host.hProcess);
  if (reporter != nullptr) run.reporter_exit = ExitCodeOf(reporter);
  if (!host_ended) TerminateProcess(host.hProcess, 1);
  if (reporter != nullptr && !reporter_ended) TerminateProcess(reporter, 1);
  CloseHandle(host.hProcess);
  if (reporter != nullptr) CloseHandle(reporter);
  CloseHandle(go);
  run.log = testfiles::ReadAll(log_path);
  return run;
}

JsonValue ReadManifest(const std::wstring& folder) { return testfiles::ReadStrictJson(folder + L"\\manifest.json"); }

bool Flag(const JsonValue& object, const char* key) {
  const JsonValue* value = object.Find(key);
  return value != nullptr && value->kind == JsonValue::Kind::kBool && value->boolean;
}

bool AnyNoteHas(const JsonValue& manifest, const std::string& part) {
  const JsonValue* notes = manifest.Find("notes");
  if (notes == nullptr) return false;
  for (const JsonValue& note : notes->items) {
    if (note.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The dump's exception stream: the thread and code that dbghelp read from the host's record.
struct DumpException {
  bool found = false;
  ULONG32 thread_id = 0;
  ULONG32 code = 0;
};

DumpException ReadDumpException(const std::string& dump) {
  DumpException result;
  if (dump.size() < sizeof(MINIDUMP_HEADER)) return result;
  const auto* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
  for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
    const size_t at = header->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY);
    if (at + sizeof(MINIDUMP_DIRECTORY) > dump.size()) break;
    const auto* entry = reinterpret_cast<const MINIDUMP_DIRECTORY*>(dump.data() + at);
    if (entry->StreamType != ExceptionStream) continue;
    if (entry->Location.Rva + sizeof(MINIDUMP_EXCEPTION_STREAM) > dump.size()) break;
    const auto* stream = reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM*>(dump.data() + entry->Location.Rva);
    result.found = true;
    result.thread_id = stream->ThreadId;
    result.code = stream->ExceptionRecord.ExceptionCode;
  }
  return result;
}

TEST(ReporterEndToEndTest, CrashGivesAMinidumpTheListedFileAndAManifest) {
  const HostRun run = RunHost(L"crash", {});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.host_exit, kAccessViolation);
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;

  // The reporter said it was ready before the host released the mutex.
  EXPECT_FALSE(testfiles::Exists(run.folder + L"\\not_ready")) << run.log;

  const std::wstring report = run.reports + L"\\" + kTimeCode;
  const std::string dump = testfiles::ReadAll(report + L"\\minidump.dmp");
  ASSERT_GE(dump.size(), 4u) << run.log;
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  EXPECT_EQ(testfiles::ReadAll(report + L"\\info.json"), testfiles::ReadAll(run.temp + L"\\info.json"));

  const JsonValue manifest = ReadManifest(report);
  const JsonValue& exception = *manifest.Find("exception");
  EXPECT_EQ(Text(exception, "code"), "0xC0000005");
  EXPECT_EQ(Text(*manifest.Find("host"), "pid"), std::to_string(run.host_pid));
  EXPECT_EQ(Text(*manifest.Find("host"), "exe_name"), "crash_test_host.exe");
  EXPECT_EQ(Text(*manifest.Find("host"), "first_party_project"), "Test \"Project\"");
  EXPECT_EQ(Text(manifest, "time_code"), testfiles::Narrow(kTimeCode));
  EXPECT_EQ(Text(manifest, "project"), "bootstrapper");
  EXPECT_FALSE(Flag(manifest, "fallback"));
  EXPECT_TRUE(Flag(manifest, "crash_evidence"));
  EXPECT_EQ(Text(*manifest.Find("dump"), "file"), "minidump.dmp");
  EXPECT_EQ(Text(*manifest.Find("dump"), "size"), std::to_string(dump.size()));
  const JsonValue& files = *manifest.Find("files");
  ASSERT_EQ(files.items.size(), 1u);
  EXPECT_TRUE(Flag(files.items[0], "copied"));
  EXPECT_EQ(Text(files.items[0], "zipname"), "info.json");
  EXPECT_EQ(Text(files.items[0], "source"), testfiles::Narrow(run.temp + L"\\info.json"));
  EXPECT_EQ(Text(files.items[0], "priority"), "mandatory");

  // dbghelp followed the host's pointers: the dump names the crashing thread and its exception.
  const DumpException in_dump = ReadDumpException(dump);
  ASSERT_TRUE(in_dump.found);
  EXPECT_EQ(in_dump.code, kAccessViolation);
  EXPECT_EQ(std::to_string(in_dump.thread_id), Text(exception, "thread_id"));

  EXPECT_NE(run.log.find("a crash is handed over"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Released the shared mutex"), std::string::npos) << run.log;

  // A crash server's processor reads it whole and knows the host by its debug identity.
  const std::wstring host = testfiles::ProgramFolder() + L"\\crash_test_host.exe";
  EXPECT_FALSE(testfiles::ProgramDebugIdentity(host).debug_id.empty()) << "the host is linked with an RSDS record";
  testfiles::ExpectReadByBreakpad(report + L"\\minidump.dmp", {host});

  // The debugger loads the dump, and its top frame is the faulting instruction of the host.
  if (testfiles::WinedbgPath().empty()) GTEST_SKIP() << "no winedbg.exe here";
  const std::string backtrace = testfiles::WinedbgBacktrace(report + L"\\minidump.dmp", kEndGuardMs);
  ASSERT_FALSE(backtrace.empty()) << "winedbg.exe printed nothing for the dump";
  const std::string top_frame = testfiles::TopFrame(backtrace);
  ASSERT_FALSE(top_frame.empty()) << backtrace;
  EXPECT_NE(top_frame.find(testfiles::WinedbgAddress(Text(exception, "address"))), std::string::npos) << top_frame;
  EXPECT_NE(top_frame.find("crash_test_host"), std::string::npos) << top_frame;
}

TEST(ReporterEndToEndTest, HostThatExitsNormallyEndsTheReporterWithoutAReport) {
  const HostRun run = RunHost(L"exit", {});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.host_exit, 0u);
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\" + kTimeCode));
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\fulldump\\" + kTimeCode));
  EXPECT_FALSE(testfiles::Exists(run.temp + L"\\crash_report"));
  EXPECT_NE(run.log.find("nothing to report"), std::string::npos) << run.log;
}

TEST(ReporterEndToEndTest, WithoutTheSharedMutexTheReporterJustWaitsForTheHost) {
  const HostRun run = RunHost(L"exit", {L"--wrong-mutex"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  EXPECT_NE(run.log.find("OpenMutexW failed"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("nothing to report"), std::string::npos) << run.log;
}

TEST(ReporterEndToEndTest, MissingListedFileIsReportedAndTheRestKept) {
  const HostRun run = RunHost(L"crash", {L"--missing-file"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  const std::wstring report = run.reports + L"\\" + kTimeCode;
  EXPECT_TRUE(testfiles::Exists(report + L"\\info.json"));
  EXPECT_TRUE(testfiles::Exists(report + L"\\minidump.dmp"));
  const JsonValue manifest = ReadManifest(report);
  const JsonValue& files = *manifest.Find("files");
  ASSERT_EQ(files.items.size(), 2u);
  EXPECT_TRUE(Flag(files.items[0], "copied"));
  EXPECT_EQ(Text(files.items[1], "zipname"), "absent.log");
  EXPECT_FALSE(Flag(files.items[1], "copied"));
  EXPECT_EQ(Text(files.items[1], "error"), "2");
  EXPECT_TRUE(AnyNoteHas(manifest, "\"absent.log\"")) << testfiles::ReadAll(report + L"\\manifest.json");
  EXPECT_TRUE(AnyNoteHas(manifest, "is missing"));
}

TEST(ReporterEndToEndTest, UnwritableReportFolderFallsBackToTheTempFolder) {
  const std::wstring folder = testfiles::FreshFolder(L"-blocked");
  const std::wstring blocked = folder + L"\\crash_reports";
  ASSERT_TRUE(testfiles::WriteAll(blocked, "a file where the report folder should be"));
  const HostRun run = RunHost(L"crash", {L"--report-folder", QuoteArgumentAlways(blocked)});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;

  const std::wstring report = run.temp + L"\\crash_report";
  EXPECT_EQ(testfiles::ReadAll(report + L"\\minidump.dmp").substr(0, 4), "MDMP");
  EXPECT_TRUE(testfiles::Exists(report + L"\\info.json"));
  const JsonValue manifest = ReadManifest(report);
  EXPECT_TRUE(Flag(manifest, "fallback"));
  EXPECT_EQ(Text(manifest, "report_folder"), testfiles::Narrow(report));
  EXPECT_EQ(Text(manifest, "intended_folder"), testfiles::Narrow(blocked + L"\\" + kTimeCode));
  EXPECT_EQ(Text(*manifest.Find("exception"), "code"), "0xC0000005");
  EXPECT_NE(run.log.find(testfiles::Narrow(report)), std::string::npos) << run.log;
}

TEST(ReporterEndToEndTest, ForcedFullDumpGoesToTheFulldumpFolder) {
  const HostRun run = RunHost(L"crash", {L"--fulldump"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  const std::wstring report = run.reports + L"\\fulldump\\" + kTimeCode;
  const std::string dump = testfiles::ReadAll(report + L"\\fulldump.dmp");
  ASSERT_GE(dump.size(), 4u) << run.log;
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  EXPECT_EQ(ReadDumpException(dump).code, kAccessViolation);
  const JsonValue manifest = ReadManifest(report);
  EXPECT_EQ(Text(*manifest.Find("dump"), "kind"), "full");
  // Each thread's stack is found from the thread list, as Breakpad's processor looks for it.
  testfiles::ExpectReadByBreakpad(report + L"\\fulldump.dmp", {testfiles::ProgramFolder() + L"\\crash_test_host.exe"});
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\" + kTimeCode));
}

TEST(ReporterEndToEndTest, WithoutDumpPermissionTheReportHasNoDump) {
  const HostRun run = RunHost(L"crash", {L"--no-dump", L"--no-evidence"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  const std::wstring report = run.reports + L"\\" + kTimeCode;
  EXPECT_FALSE(testfiles::Exists(report + L"\\minidump.dmp"));
  EXPECT_TRUE(testfiles::Exists(report + L"\\info.json"));
  const JsonValue manifest = ReadManifest(report);
  EXPECT_FALSE(Flag(*manifest.Find("dump"), "requested"));
  EXPECT_EQ(Text(*manifest.Find("exception"), "code"), "0xC0000005");
  EXPECT_FALSE(Flag(manifest, "crash_evidence"));
  EXPECT_TRUE(AnyNoteHas(manifest, "~crashed"));
}

TEST(ReporterEndToEndTest, AReportPrunesTheOldestBeyondThirty) {
  // 31 earlier reports, a day old and older; with the new one, the two oldest must go.
  const HostRun run = RunHost(L"crash", {L"--no-dump"}, [](const std::wstring& reports) {
    for (int n = 0; n < 31; ++n) {
      wchar_t name[32];
      std::swprintf(name, 32, L"20240104-07%02d09004", n);
      const std::wstring path = reports + L"\\" + name;
      CreateDirectoryW(path.c_str(), nullptr);
      HANDLE folder = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      ULARGE_INTEGER ticks = {{now.dwLowDateTime, now.dwHighDateTime}};
      ticks.QuadPart -= (24ull * 60 + static_cast<unsigned>(n)) * 60 * 10000000;  // n minutes older than a day
      const FILETIME time = {ticks.LowPart, ticks.HighPart};
      EXPECT_TRUE(SetFileTime(folder, nullptr, nullptr, &time));
      CloseHandle(folder);
    }
  });
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  EXPECT_TRUE(testfiles::Exists(run.reports + L"\\" + kTimeCode + L"\\manifest.json"));
  EXPECT_TRUE(testfiles::Exists(run.reports + L"\\20240104-072809004"));
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\20240104-072909004"));
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\20240104-073009004"));
  EXPECT_TRUE(testfiles::Exists(run.reports + L"\\fulldump"));
  EXPECT_TRUE(testfiles::Exists(run.reports + L"\\uploaded\\failed_attempts"));
  EXPECT_NE(run.log.find("Removed the old report"), std::string::npos) << run.log;
}

// The host ends in its crash path without handing the crash over (its mutex comes back abandoned):
// the reporter writes a report without a dump from the files the host left, and its manifest says
// so. Without evidence of this run's crash there is nothing to report.
TEST(ReporterEndToEndTest, ACrashNotHandedOverIsReportedWithoutADumpFromWhatTheHostLeft) {
  const HostRun run = RunHost(L"crash", {L"--no-hand-over"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.host_exit, kAccessViolation);
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  const std::wstring report = run.reports + L"\\" + kTimeCode;
  EXPECT_FALSE(testfiles::Exists(report + L"\\minidump.dmp"));
  EXPECT_EQ(testfiles::ReadAll(report + L"\\info.json"), testfiles::ReadAll(run.temp + L"\\info.json"));
  const JsonValue manifest = ReadManifest(report);
  const JsonValue* handed_over = manifest.Find("handed_over");
  ASSERT_NE(handed_over, nullptr) << testfiles::ReadAll(report + L"\\manifest.json");
  EXPECT_EQ(handed_over->kind, JsonValue::Kind::kBool);
  EXPECT_FALSE(handed_over->boolean);
  EXPECT_EQ(Text(manifest, "host_exit_code"), "0xC0000005");
  EXPECT_EQ(Text(*manifest.Find("host"), "pid"), std::to_string(run.host_pid));
  EXPECT_EQ(Text(manifest, "time_code"), testfiles::Narrow(kTimeCode));
  EXPECT_TRUE(Flag(*manifest.Find("dump"), "requested"));
  EXPECT_FALSE(Flag(*manifest.Find("dump"), "written"));
  EXPECT_EQ(manifest.Find("dump")->Find("error"), nullptr);
  EXPECT_FALSE(Flag(*manifest.Find("exception"), "read"));
  EXPECT_TRUE(Flag(manifest, "crash_evidence"));
  EXPECT_TRUE(Flag(manifest, "data_file_read"));
  const JsonValue& files = *manifest.Find("files");
  ASSERT_EQ(files.items.size(), 1u);
  EXPECT_TRUE(Flag(files.items[0], "copied"));
  EXPECT_TRUE(AnyNoteHas(manifest, "without handing the crash over"));
  EXPECT_NE(run.log.find("abandoned"), std::string::npos) << run.log;
}

TEST(ReporterEndToEndTest, AnAbandonedMutexWithoutThisRunsEvidenceIsNoCrash) {
  for (const wchar_t* evidence : {L"--no-evidence", L"--stale-evidence"}) {
    const HostRun run = RunHost(L"crash", {L"--no-hand-over", evidence});
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(run.host_exit, kAccessViolation);
    EXPECT_EQ(run.reporter_exit, 0u) << run.log;
    EXPECT_FALSE(testfiles::Exists(run.reports + L"\\" + kTimeCode)) << testfiles::Narrow(evidence);
    EXPECT_NE(run.log.find("nothing to report"), std::string::npos) << run.log;
  }
}

// Evidence is this run's when it is younger than the host, whenever the reporter came: a reporter
// (re)started after the crash still reports it.
TEST(ReporterEndToEndTest, EvidenceLeftBeforeTheReporterStartedIsThisRunsCrash) {
  const HostRun run = RunHost(L"crash", {L"--no-hand-over", L"--early-evidence"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.host_exit, kAccessViolation);
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  const std::wstring report = run.reports + L"\\" + kTimeCode;
  ASSERT_TRUE(testfiles::Exists(report + L"\\manifest.json")) << run.log;
  EXPECT_TRUE(Flag(ReadManifest(report), "crash_evidence"));
  EXPECT_NE(run.log.find("after leaving its evidence file"), std::string::npos) << run.log;
}

// The reporter started by hand: exit codes and log lines of lines it cannot work with.
struct DirectRun {
  DWORD exit_code = 0;
  bool ended = false;
  std::string log;
};

DirectRun RunReporter(const std::wstring& arguments, const std::wstring& log_folder) {
  DirectRun run;
  std::wstring line = QuoteArgumentAlways(testfiles::ProgramFolder() + L"\\bootstrappercrashhandler.exe") + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!testfiles::StartProcess(nullptr, line, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "the reporter did not start: " << GetLastError();
    return run;
  }
  run.ended = WaitForSingleObject(process.hProcess, kEndGuardMs) == WAIT_OBJECT_0;
  if (!run.ended) TerminateProcess(process.hProcess, 1);
  run.exit_code = ExitCodeOf(process.hProcess);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  run.log = testfiles::ReadAll(log_folder + L"\\bootstrappercrashhandler.log");
  return run;
}

TEST(ReporterEndToEndTest, LinesItCannotWorkWithEndWithTheirOwnCodes) {
  const std::wstring folder = testfiles::FreshFolder();
  const std::wstring temp = L" --folder_temp " + QuoteArgumentAlways(folder);
  // Every required option, for a host process that does not exist.
  std::wstring complete = L"--project \"bootstrapper\" --engine_pid 4294967290 --engine_build \"release\""
                          L" --engine_exec_name \"bootstrapper.exe\" --engine_changelist 1 --exception_info_addr 4096"
                          L" --shared_mutex_name \"namedMutex-none\" --folder_crashreport " + QuoteArgumentAlways(folder) +
                          temp + L" --fullpath_datafile \"C:\\\\x\\\\datafile.json\" --fullpath_kiva_launcher \"C:\\\\x\\\\\""
                          L" --used_version_lib \"0.24.1\" --used_version_app \"0.21.4\" --time_code \"20240105-070809004\""
                          L" --throttle_dev 1.000000 --throttle_prod 0.020000 --titleid_dev 1 --titleid_prod 1"
                          L" --first_party \"steam\" --first_party_project \"p\"";
  const struct {
    const wchar_t* name;
    std::wstring arguments;
    DWORD exit_code;
    const char* log_part;
  } cases[] = {
      {L"only the temp folder", temp, 1, "the required option(s) --project, --engine_pid"},
      {L"a malformed pid", L"--engine_pid x" + temp, 1, "Ignored a malformed value for --engine_pid: [x]"},
      {L"no such host", complete + L" --opt-future", 2, "OpenProcess failed for the host 4294967290"},
  };
  for (const auto& c : cases) {
    DeleteFileW((folder + L"\\bootstrappercrashhandler.log").c_str());
    const DirectRun run = RunReporter(c.arguments, folder);
    ASSERT_TRUE(run.ended) << c.name;
    EXPECT_EQ(run.exit_code, c.exit_code) << testfiles::Narrow(c.name) << "\n" << run.log;
    EXPECT_NE(run.log.find(c.log_part), std::string::npos) << testfiles::Narrow(c.name) << "\n" << run.log;
  }
}

// Attacks by an unelevated process of the same user on the elevated reporter. Unix symbolic links
// stand in for junctions and object-manager links: Wine's programs follow them as Windows follows
// those.

constexpr char kSecret[] = "administrators only";

// A folder outside the run's temp tree that the attacker cannot write but wants read, written or
// emptied, holding "secret.txt".
struct ProtectedFolder {
  std::wstring folder;
  std::wstring secret;
};

ProtectedFolder MakeProtectedFolder() {
  ProtectedFolder made;
  made.folder = testfiles::FreshFolderWithLinks(L"-protected");
  made.secret = made.folder + L"\\secret.txt";
  EXPECT_TRUE(testfiles::WriteAll(made.secret, kSecret));
  return made;
}

// The names in `folder`, sorted by the listing.
std::vector<std::string> NamesIn(const std::wstring& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(testfiles::Narrow(name));
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
  return names;
}

std::string JsonEscaped(const std::wstring& path) {
  std::string out;
  for (const char c : testfiles::Narrow(path)) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Replaces the host's "datafile.json" in one rename: the genuine "info.json" and `path` under the
// zip name "stolen.txt", to be removed after the copy.
bool RewriteDataFile(const HostRun& run, const std::wstring& path) {
  auto entry = [](const char* zipname, const std::wstring& fullpath, bool mark_delete) {
    return std::string("{\r\n\"zipname\": \"") + zipname + "\",\r\n\"fullpath\": \"" + JsonEscaped(fullpath) +
           "\",\r\n\"mark_delete\": " + (mark_delete ? "true" : "false") +
           ",\r\n\"archive_target\": \"all_dumps\",\r\n\"priority\": \"mandatory\"}";
  };
  const std::string text = "{\r\n\"crashfiles\": [\r\n" + entry("info.json", run.temp + L"\\info.json", false) +
                           ",\r\n" + entry("stolen.txt", path, true) + "]\r\n}\r\n";
  const std::wstring data_file = run.temp + L"\\datafile.json";
  return testfiles::WriteAll(data_file + L".new", text) &&
         MoveFileExW((data_file + L".new").c_str(), data_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// A crash whose "datafile.json" is rewritten while the dump is written to list `listed(run)` (after
// `plant(run)` before the start): nothing of the secret is copied or removed, the entry is refused
// with its reason, and the genuine file is still collected.
void ExpectListedFileRefused(const std::function<void(const HostRun&, const ProtectedFolder&)>& plant,
                             const std::function<std::wstring(const HostRun&, const ProtectedFolder&)>& listed) {
  const ProtectedFolder secret = MakeProtectedFolder();
  Interference interference;
  interference.before_start = [&](const HostRun& run) { plant(run, secret); };
  interference.during_report = [&](const HostRun& run, const std::wstring&) {
    EXPECT_TRUE(RewriteDataFile(run, listed(run, secret)));
  };
  const HostRun run = RunHost(L"crash", {}, nullptr, interference);
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;

  EXPECT_EQ(testfiles::ReadAll(secret.secret), kSecret) << "the protected file was removed or changed";
  const std::wstring report = run.reports + L"\\" + kTimeCode;
  EXPECT_FALSE(testfiles::Exists(report + L"\\stolen.txt")) << "the protected file was copied";
  EXPECT_TRUE(testfiles::Exists(report + L"\\info.json"));
  const JsonValue manifest = ReadManifest(report);
  const JsonValue* files = manifest.Find("files");
  ASSERT_NE(files, nullptr) << run.log;
  ASSERT_EQ(files->items.size(), 2u) << run.log;
  EXPECT_TRUE(Flag(files->items[0], "copied"));
  const JsonValue& stolen = files->items[1];
  EXPECT_EQ(Text(stolen, "zipname"), "stolen.txt");
  EXPECT_FALSE(Flag(stolen, "copied"));
  EXPECT_TRUE(Flag(stolen, "refused")) << testfiles::ReadAll(report + L"\\manifest.json");
  EXPECT_FALSE(Text(stolen, "refusal").empty());
  EXPECT_FALSE(Flag(stolen, "source_removed"));
}

TEST(ReporterAttackTest, AListedFileOutsideTheTempFolderIsRefused) {
  ExpectListedFileRefused([](const HostRun&, const ProtectedFolder&) {},
                          [](const HostRun&, const ProtectedFolder& secret) { return secret.secret; });
}

TEST(ReporterAttackTest, AListedFileBehindAFolderLinkInTheTempFolderIsRefused) {
  // The path's text lies inside the temp folder; the file does not.
  ExpectListedFileRefused(
      [](const HostRun& run, const ProtectedFolder& secret) {
        ASSERT_TRUE(testfiles::MakeUnixLink(secret.folder, run.temp + L"\\logs"));
      },
      [](const HostRun& run, const ProtectedFolder&) { return run.temp + L"\\logs\\secret.txt"; });
}

TEST(ReporterAttackTest, AListedFileLinkInTheTempFolderIsRefused) {
  ExpectListedFileRefused(
      [](const HostRun& run, const ProtectedFolder& secret) {
        ASSERT_TRUE(testfiles::MakeUnixLink(secret.secret, run.temp + L"\\notes.txt"));
      },
      [](const HostRun& run, const ProtectedFolder&) { return run.temp + L"\\notes.txt"; });
}

TEST(ReporterAttackTest, AListedFileWithASecondHardLinkIsRefused) {
  ExpectListedFileRefused(
      [](const HostRun& run, const ProtectedFolder& secret) {
        ASSERT_TRUE(CreateHardLinkW((run.temp + L"\\hard.txt").c_str(), secret.secret.c_str(), nullptr));
      },
      [](const HostRun& run, const ProtectedFolder&) { return run.temp + L"\\hard.txt"; });
}

TEST(ReporterAttackTest, AReportFolderSwappedForALinkDuringTheDumpGetsNothingWrittenThroughIt) {
  const ProtectedFolder secret = MakeProtectedFolder();
  std::wstring moved;
  Interference interference;
  interference.during_report = [&](const HostRun&, const std::wstring& report) {
    moved = report + L".moved";
    EXPECT_TRUE(testfiles::SwapFolderForLink(report, moved, secret.folder));
  };
  const HostRun run = RunHost(L"crash", {}, nullptr, interference);
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(NamesIn(secret.folder), std::vector<std::string>{"secret.txt"}) << run.log;
  EXPECT_EQ(testfiles::ReadAll(secret.secret), kSecret);
  // The report went on in the folder that the reporter created and held, wherever it now lies.
  EXPECT_TRUE(testfiles::Exists(moved + L"\\manifest.json")) << run.log;
  EXPECT_TRUE(testfiles::Exists(moved + L"\\info.json")) << run.log;
}

TEST(ReporterAttackTest, ALinkedCrashReportFolderIsNotWrittenThrough) {
  const ProtectedFolder secret = MakeProtectedFolder();
  const std::wstring links = testfiles::FreshFolderWithLinks(L"-links");
  const std::wstring linked = links + L"\\crash_reports";
  ASSERT_TRUE(testfiles::MakeUnixLink(secret.folder, linked));
  const HostRun run = RunHost(L"crash", {L"--report-folder", QuoteArgumentAlways(linked)});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  EXPECT_EQ(NamesIn(secret.folder), std::vector<std::string>{"secret.txt"}) << run.log;
  // Refused as any unusable report folder: the report goes to the temp folder instead.
  const std::wstring report = run.temp + L"\\crash_report";
  EXPECT_TRUE(Flag(ReadManifest(report), "fallback")) << run.log;
}

TEST(ReporterAttackTest, LinksAtTheReportersOwnFilesAreNeitherWrittenNorReadThrough) {
  const ProtectedFolder secret = MakeProtectedFolder();
  const std::wstring private_data = secret.folder + L"\\settings.json";
  ASSERT_TRUE(testfiles::WriteAll(private_data, "{\"private_key\": \"administrators' value\", \"crashfiles\": []}"));
  Interference interference;
  interference.before_start = [&](const HostRun& run) {
    ASSERT_TRUE(testfiles::MakeUnixLink(secret.secret, run.temp + L"\\bootstrappercrashhandler.log"));
  };
  interference.during_report = [&](const HostRun& run, const std::wstring&) {
    EXPECT_TRUE(testfiles::MakeUnixLink(private_data, run.temp + L"\\datafile.json"));
  };
  const HostRun run = RunHost(L"crash", {}, nullptr, interference);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.reporter_exit, 0u);
  EXPECT_EQ(testfiles::ReadAll(secret.secret), kSecret) << "the log was written through the link";
  const std::wstring report = run.reports + L"\\" + kTimeCode;
  const std::string manifest = testfiles::ReadAll(report + L"\\manifest.json");
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(manifest.find("administrators' value"), std::string::npos) << "datafile.json was read through the link";
  EXPECT_FALSE(Flag(ReadManifest(report), "data_file_read"));
}

// "~crashed" planted as a link in the run's temp folder, to a file dated after the host's start: the
// evidence is looked up through the held folder, where a link is no evidence, so a host that ended
// without a hand-over and left none itself gets no report.
TEST(ReporterAttackTest, AnEvidenceLinkInTheTempFolderIsNoEvidence) {
  Interference interference;
  interference.before_start = [&](const HostRun& run) {
    const std::wstring outside = run.folder + L"\\outside_evidence";
    ASSERT_TRUE(testfiles::WriteAll(outside, ""));
    const HANDLE file = CreateFileW(outside.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER later = {{now.dwLowDateTime, now.dwHighDateTime}};
    later.QuadPart += 36000000000ULL;  // an hour on: younger than any host of the case
    const FILETIME written = {later.LowPart, later.HighPart};
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
    ASSERT_TRUE(testfiles::MakeUnixLink(outside, run.temp + L"\\~crashed"));
  };
  const HostRun run = RunHost(L"crash", {L"--no-hand-over", L"--no-evidence"}, nullptr, interference);
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.host_exit, kAccessViolation);
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\" + kTimeCode)) << run.log;
  EXPECT_NE(run.log.find("nothing to report"), std::string::npos) << run.log;
}

TEST(ReporterAttackTest, ASquattedMutexWithoutACrashGetsNoReport) {
  // Created before the host, the name is another's: the host's create opens it without owning it,
  // and the reporter can take it at once, though nothing crashed.
  HANDLE squatted = nullptr;
  Interference interference;
  interference.before_start = [&](const HostRun&) {
    squatted = CreateMutexW(nullptr, FALSE, SharedMutexName().c_str());
    ASSERT_NE(squatted, nullptr);
  };
  const HostRun run = RunHost(L"exit", {}, nullptr, interference);
  if (squatted != nullptr) CloseHandle(squatted);
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(run.reporter_exit, 0u) << run.log;
  EXPECT_FALSE(testfiles::Exists(run.reports + L"\\" + kTimeCode)) << run.log;
  EXPECT_FALSE(testfiles::Exists(run.temp + L"\\crash_report")) << run.log;
  EXPECT_NE(run.log.find("without a crash"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("nothing to report"), std::string::npos) << run.log;
}

}  // namespace
