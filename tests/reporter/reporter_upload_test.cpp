// Crash delivery through the built reporter under Wine: crash_test_host plays the library's side,
// a scripted crash server (crash_server.py on 127.0.0.1, a free port per case) plays the studio's.
// Each case installs its own copy of the reporter with its own bootstrappercrashhandler.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "announce_file.h"
#include "argv_quoting.h"
#include "crash_server.h"
#include "poll_until.h"
#include "process_start.h"
#include "report_json.h"
#include "test_files.h"
#include "unix_links.h"
#include "second_stage_facts.h"

namespace {

using testfiles::CrashServer;
using testfiles::Text;

// Guards against a hung case; never a measure of speed.
constexpr DWORD kStartGuardMs = 60000;
constexpr DWORD kEndGuardMs = 300000;

constexpr wchar_t kTimeCode[] = L"20240105-070809004";
constexpr char kSecret[] = "f00dfeedc0ffee";

using testfiles::PollUntil;

using testfiles::ExitCodeOf;

std::wstring CaseName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return testfiles::Widen(info->name());
}

// The settings file for a server: a key in the query that must never be logged; waits long enough
// for a loaded machine (an answer comes at once; the cases that wait out a deadline give short ones).
std::string Settings(const std::wstring& url, const std::string& extra = "", int timeout_s = 10, int deadline_s = 20) {
  return "[upload]\r\nurl=" + testfiles::Narrow(url) + "\r\ntimeout_s=" + std::to_string(timeout_s) +
         "\r\ndeadline_s=" + std::to_string(deadline_s) + "\r\n" + extra + "[fields]\r\nprod=Korvalis Test\r\nver=1.2.3\r\n";
}

std::wstring WithKey(const CrashServer& server) {
  return server.Url(L"/api/42/minidump/?sentry_key=" + testfiles::Widen(kSecret));
}

// A copy of the reporter in `folder`, with `settings` as its settings file (none when empty).
std::wstring InstallReporter(const std::wstring& folder, const std::string& settings) {
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring reporter = folder + L"\\bootstrappercrashhandler.exe";
  EXPECT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\bootstrappercrashhandler.exe").c_str(), reporter.c_str(), FALSE));
  if (!settings.empty()) {
    EXPECT_TRUE(testfiles::WriteAll(folder + L"\\bootstrappercrashhandler.ini", settings));
  }
  return reporter;
}

void WriteSettings(const std::wstring& reporter, const std::string& settings) {
  const std::wstring folder = reporter.substr(0, reporter.find_last_of(L'\\'));
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\bootstrappercrashhandler.ini", settings));
}

// One host with its reporter: started, let go, waited for.
class Host {
 public:
  Host(const std::wstring& case_folder, const std::wstring& reporter, const std::wstring& reports,
       const std::wstring& mode, const std::vector<std::wstring>& flags, const std::wstring& time_code = kTimeCode)
      : case_folder_(case_folder), temp_(case_folder + L"\\temp\\" + time_code) {
    CreateDirectoryW(case_folder.c_str(), nullptr);
    static int serial = 0;
    const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"-" + CaseName() + L"-" + std::to_wstring(++serial);
    go_ = CreateEventW(nullptr, TRUE, FALSE, (L"upload-test-go-" + unique).c_str());
    std::wstring line = QuoteArgumentAlways(testfiles::ProgramFolder() + L"\\crash_test_host.exe") + L" --reporter " +
                        QuoteArgumentAlways(reporter) + L" --case " + QuoteArgumentAlways(case_folder) + L" --time-code " +
                        time_code + L" --mutex " + QuoteArgumentAlways(L"namedMutex-upload-test-" + unique) + L" --go " +
                        QuoteArgumentAlways(L"upload-test-go-" + unique) + L" --mode " + mode + L" --report-folder " +
                        QuoteArgumentAlways(reports);
    for (const std::wstring& flag : flags) line += L" " + flag;
    CreateDirectoryW(reports.c_str(), nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!testfiles::StartProcess(nullptr, line, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      ADD_FAILURE() << "the host did not start: " << GetLastError();
      return;
    }
    CloseHandle(process.hThread);
    host_ = process.hProcess;
    const std::wstring pid_path = case_folder + L"\\reporter.pid";
    std::optional<unsigned long> reporter_pid;
    PollUntil(kStartGuardMs, [&] {
      reporter_pid = announce::ReadAnnouncedNumber(pid_path);
      return reporter_pid || WaitForSingleObject(host_, 0) == WAIT_OBJECT_0;
    });
    if (reporter_pid) {
      reporter_pid_ = static_cast<DWORD>(*reporter_pid);
      reporter_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                              *reporter_pid);
    }
    EXPECT_NE(reporter_, nullptr) << "no reporter; host exit code " << ExitCodeOf(host_);
    PollUntil(kStartGuardMs, [&] {
      return Log().find("Watching the host") != std::string::npos || reporter_ == nullptr ||
             WaitForSingleObject(reporter_, 0) == WAIT_OBJECT_0;
    });
  }
  ~Host() {
    if (host_ != nullptr && WaitForSingleObject(host_, 0) != WAIT_OBJECT_0) TerminateProcess(host_, 1);
    if (reporter_ != nullptr && WaitForSingleObject(reporter_, 0) != WAIT_OBJECT_0) TerminateProcess(reporter_, 1);
    if (host_ != nullptr) CloseHandle(host_);
    if (reporter_ != nullptr) CloseHandle(reporter_);
    if (go_ != nullptr) CloseHandle(go_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Go() { SetEvent(go_); }
  // Both processes ended within the guard.
  bool Wait() {
    const bool host_ended = host_ != nullptr && WaitForSingleObject(host_, kEndGuardMs) == WAIT_OBJECT_0;
    const bool reporter_ended = reporter_ != nullptr && WaitForSingleObject(reporter_, kEndGuardMs) == WAIT_OBJECT_0;
    return host_ended && reporter_ended;
  }
  // Kills the reporter the host started; its second stage, doing the upload, ends with it.
  void KillReporter() {
    const DWORD second_pid = stagefacts::SecondStagePid(Log(), "new_report");
    const HANDLE second = second_pid == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, second_pid);
    TerminateProcess(reporter_, 9);
    WaitForSingleObject(reporter_, kEndGuardMs);
    if (second != nullptr) {
      EXPECT_EQ(WaitForSingleObject(second, kEndGuardMs), WAIT_OBJECT_0) << "the second stage outlived the first";
      CloseHandle(second);
    }
  }
  DWORD ReporterExit() const { return reporter_ == nullptr ? 0xFFFFFFFF : ExitCodeOf(reporter_); }
  // The reporter the host started: the first stage.
  DWORD ReporterPid() const { return reporter_pid_; }
  std::string Log() const { return testfiles::ReadAll(temp_ + L"\\bootstrappercrashhandler.log"); }

 private:
  std::wstring case_folder_, temp_;
  HANDLE host_ = nullptr;
  HANDLE reporter_ = nullptr;
  DWORD reporter_pid_ = 0;
  HANDLE go_ = nullptr;
};

struct CaseRun {
  bool finished = false;
  DWORD reporter_exit = 0;
  std::string log;
};

CaseRun RunHost(const std::wstring& case_folder, const std::wstring& reporter, const std::wstring& reports,
                const std::wstring& mode, const std::vector<std::wstring>& flags) {
  Host host(case_folder, reporter, reports, mode, flags);
  host.Go();
  CaseRun run;
  run.finished = host.Wait();
  run.reporter_exit = host.ReporterExit();
  run.log = host.Log();
  return run;
}

// A case's folders: the reporter's install, the crash reports, the server's.
struct Case {
  Case() = default;
  explicit Case(const std::wstring& fresh) : folder(fresh) {}
  std::wstring folder = testfiles::FreshFolder();
  std::wstring reports = folder + L"\\crash_reports";
  std::wstring pending = reports + L"\\" + kTimeCode;
  std::wstring uploaded = reports + L"\\uploaded\\" + kTimeCode;
  std::wstring failed = reports + L"\\uploaded\\failed_attempts\\" + kTimeCode;
  std::wstring Server(const wchar_t* name = L"server") const { return folder + L"\\" + name; }
  std::wstring Host(int number = 1) const { return folder + L"\\host-" + std::to_wstring(number); }
};

JsonValue Upload(const std::wstring& report) {
  const JsonValue manifest = testfiles::ReadStrictJson(report + L"\\manifest.json");
  const JsonValue* upload = manifest.Find("upload");
  return upload == nullptr ? JsonValue() : *upload;
}

const JsonValue& Member(const JsonValue& object, const char* key) {
  static const JsonValue kNone;
  const JsonValue* value = object.Find(key);
  return value == nullptr ? kNone : *value;
}

bool Flag(const JsonValue& object, const char* key) {
  const JsonValue& value = Member(object, key);
  return value.kind == JsonValue::Kind::kBool && value.boolean;
}

// The names of a request's file parts.
std::set<std::string> FileParts(const JsonValue& request) {
  std::set<std::string> names;
  for (const JsonValue& file : Member(request, "files").items) names.insert(Text(file, "name"));
  return names;
}

const std::vector<std::wstring> kDevelopment = {L"--build", L"development"};

// A crash while the player is offline (the crash server's port closed), tried for `deadline_s`
// seconds: the report is left in failed_attempts. Returns the installed reporter and the run.
struct OfflineRun {
  std::wstring reporter;
  CaseRun run;
};
OfflineRun CrashWhileOffline(const Case& c, int deadline_s) {
  CrashServer closed(c.Server(L"closed"), "", CrashServer::Mode::kClosedPort);
  EXPECT_TRUE(closed.started());
  OfflineRun offline;
  offline.reporter = InstallReporter(c.folder + L"\\install", Settings(closed.Url(), "", 1, deadline_s));
  offline.run = RunHost(c.Host(1), offline.reporter, c.reports, L"crash", kDevelopment);
  return offline;
}

// Waits until the time the report in failed_attempts names for its next attempt has passed.
void WaitUntilTheNextAttemptIsDue(const Case& c) {
  const uint64_t next_attempt = std::stoull(Text(Upload(c.failed), "next_attempt_ticks"));
  PollUntil(kStartGuardMs, [&] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) > next_attempt;
  });
}

// An old report left pending, as a reporter ended mid-upload leaves it: written by a host without
// consent, then marked as decided and pending. Its minidump is real, its info.json listed.
void PlantPendingReport(const Case& c, const std::wstring& reporter) {
  const CaseRun run = RunHost(c.Host(0), reporter, c.reports, L"crash", {L"--build", L"development", L"--no-upload"});
  ASSERT_TRUE(run.finished) << run.log;
  std::string manifest = testfiles::ReadAll(c.pending + L"\\manifest.json");
  for (const auto& change : {std::make_pair(std::string("\"decision\": \"no_consent\""), std::string("\"decision\": \"send\"")),
                             std::make_pair(std::string("\"outcome\": \"not_sent\""), std::string("\"outcome\": \"pending\""))}) {
    const size_t at = manifest.find(change.first);
    ASSERT_NE(at, std::string::npos) << change.first;
    manifest.replace(at, change.first.size(), change.second);
  }
  ASSERT_TRUE(testfiles::WriteAll(c.pending + L"\\manifest.json", manifest));
}

TEST(ReporterUploadTest, ADeliveredCrashArrivesWholeAndMovesToUploaded) {
  // With gzip and without: the same parts arrive, with a declared length and never chunked.
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const Case c;
    CrashServer server(c.Server(), R"([{"status": 200, "body": "CrashID=bp-5e1f4a2c-0001\n"}])");
    ASSERT_TRUE(server.started());
    const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(WithKey(server), gzip ? "" : "gzip=0\r\n"));
    const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(run.reporter_exit, 0u) << run.log;

    // The report moved whole; the manifest names the server's id and the one attempt.
    EXPECT_FALSE(testfiles::Exists(c.pending)) << run.log;
    ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << run.log;
    const JsonValue upload = Upload(c.uploaded);
    EXPECT_EQ(Text(upload, "decision"), "send");
    EXPECT_EQ(Text(upload, "outcome"), "delivered");
    EXPECT_EQ(Text(upload, "server_report_id"), "bp-5e1f4a2c-0001");
    ASSERT_EQ(Member(upload, "attempts").items.size(), 1u);
    EXPECT_EQ(Text(Member(upload, "attempts").items[0], "status"), "200");
    EXPECT_EQ(Flag(Member(upload, "attempts").items[0], "gzip"), gzip);

    const std::vector<JsonValue> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const JsonValue& request = requests[0];
    EXPECT_EQ(Text(request, "method"), "POST");
    EXPECT_EQ(Text(request, "path"), "/api/42/minidump/?sentry_key=" + std::string(kSecret));
    EXPECT_FALSE(Flag(request, "chunked"));
    EXPECT_EQ(Text(request, "content_length"), Text(request, "body_bytes"));
    EXPECT_EQ(Member(Member(request, "headers"), "transfer-encoding").kind, JsonValue::Kind::kNull);
    EXPECT_EQ(Flag(request, "gzip"), gzip);
    EXPECT_EQ(Member(request, "parse_error").kind, JsonValue::Kind::kNull) << Text(request, "parse_error");
    EXPECT_EQ(Text(request, "content_type"), "multipart/form-data");

    // The minidump and the listed file, byte for byte.
    EXPECT_EQ(FileParts(request), (std::set<std::string>{"upload_file_minidump", "info.json"}));
    for (const JsonValue& file : Member(request, "files").items) {
      if (Text(file, "name") == "upload_file_minidump") {
        EXPECT_EQ(Text(file, "filename"), "minidump.dmp");
      }
    }
    const std::string dump = testfiles::ReadAll(c.uploaded + L"\\minidump.dmp");
    ASSERT_GE(dump.size(), 4u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_EQ(server.Part(1, "upload_file_minidump"), dump);
    EXPECT_EQ(server.Part(1, "info.json"), testfiles::ReadAll(c.uploaded + L"\\info.json"));

    // The fields: the crash's facts, then the settings' own.
    const JsonValue& fields = Member(request, "fields");
    EXPECT_EQ(Text(fields, "time_code"), testfiles::Narrow(kTimeCode));
    EXPECT_EQ(Text(fields, "exception_code"), "0xC0000005");
    EXPECT_EQ(Text(fields, "exception_address").substr(0, 2), "0x");
    EXPECT_EQ(Text(fields, "exe_name"), "crash_test_host.exe");
    EXPECT_EQ(Text(fields, "build_kind"), "development");
    EXPECT_EQ(Text(fields, "platform"), "steam");
    EXPECT_EQ(Text(fields, "version_library"), "0.24.1");
    EXPECT_EQ(Text(fields, "version_app"), "0.21.4");
    EXPECT_EQ(Text(fields, "prod"), "Korvalis Test");
    EXPECT_EQ(Text(fields, "ver"), "1.2.3");

    // The key in the URL never reaches the log; the upload's start came after the mutex's release.
    EXPECT_EQ(run.log.find(kSecret), std::string::npos) << run.log;
    const size_t released = run.log.find("Released the shared mutex");
    const size_t sending = run.log.find("Sending the report");
    ASSERT_NE(sending, std::string::npos) << run.log;
    EXPECT_LT(released, sending) << run.log;
  }
}

TEST(ReporterUploadTest, WithoutConsentOrSampledOutNothingIsSentAndTheReportStays) {
  const struct {
    const char* name;
    std::vector<std::wstring> flags;
    const char* decision;
  } cases[] = {
      {"no consent", {L"--build", L"development", L"--no-upload"}, "no_consent"},
      {"a development throttle of 0", {L"--build", L"development", L"--throttle-dev", L"0.000000"}, "sampled_out"},
      {"a production throttle of 0", {L"--build", L"ship", L"--throttle-prod", L"0.000000"}, "sampled_out"},
  };
  const Case c;
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(WithKey(server)));
  int number = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::wstring> flags = row.flags;
    flags.push_back(L"--no-dump");
    const CaseRun run = RunHost(c.Host(++number), reporter, c.reports, L"crash", flags);
    ASSERT_TRUE(run.finished) << run.log;
    const std::wstring report = number == 1 ? c.pending : c.pending + L"-" + std::to_wstring(number);
    ASSERT_TRUE(testfiles::Exists(report + L"\\manifest.json")) << run.log;
    const JsonValue upload = Upload(report);
    EXPECT_EQ(Text(upload, "decision"), row.decision);
    EXPECT_EQ(Text(upload, "outcome"), "not_sent");
    EXPECT_TRUE(Member(upload, "attempts").items.empty());
    if (std::string(row.decision) == "sampled_out") {
      EXPECT_EQ(Text(upload, "throttle"), "0.000000");
      EXPECT_EQ(Text(upload, "draw").substr(0, 2), "0.");
    }
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_FALSE(testfiles::Exists(c.uploaded));
}

TEST(ReporterUploadTest, WithoutSettingsNothingIsSentAndTheLogSaysSo) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", {L"--build", L"debug", L"--no-dump"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(Text(Upload(c.pending), "decision"), "no_settings");
  const size_t said = run.log.find("nothing is sent");
  ASSERT_NE(said, std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("nothing is sent", said + 1), std::string::npos) << run.log;
}

// An answer script, what the reporter must make of it, and what the server must have seen.
struct AnswerCase {
  const char* name;
  std::string script;
  const char* outcome;
  size_t requests;
  std::function<void(const CrashServer&, const JsonValue& upload, const std::string& log)> check;
  const char* settings = "";  // further [upload] keys
};

TEST(ReporterUploadTest, AnswersAreRetriedOrTakenAsTheyMean) {
  const AnswerCase cases[] = {
      {"500, then 200", R"([{"status": 500}, {"status": 200, "body": "{\"id\": \"id-after-500\"}"}])", "delivered", 2,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_EQ(Text(Member(upload, "attempts").items[0], "status"), "500");
         EXPECT_EQ(Text(upload, "server_report_id"), "id-after-500");
       }},
      {"429 with Retry-After: 2, then 200",
       R"([{"status": 429, "headers": {"Retry-After": "2"}}, {"status": 200, "body": "id-after-429"}])", "delivered", 2,
       [](const CrashServer& server, const JsonValue&, const std::string& log) {
         EXPECT_NE(log.find("asks to wait 2 s"), std::string::npos) << log;
         const std::vector<JsonValue> requests = server.Requests();
         ASSERT_EQ(requests.size(), 2u);
         // Honoured: the second request came no sooner than the server asked.
         EXPECT_GE(std::stod(Text(requests[1], "received_at")) - std::stod(Text(requests[0], "received_at")), 1.9);
       }},
      {"413, then the minidump alone", R"([{"status": 413}, {"status": 200, "body": "id-small"}])", "delivered", 2,
       [](const CrashServer& server, const JsonValue& upload, const std::string&) {
         const std::vector<JsonValue> requests = server.Requests();
         ASSERT_EQ(requests.size(), 2u);
         EXPECT_EQ(FileParts(requests[0]), (std::set<std::string>{"upload_file_minidump", "info.json"}));
         EXPECT_EQ(FileParts(requests[1]), (std::set<std::string>{"upload_file_minidump"}));
         EXPECT_EQ(Text(Member(requests[1], "fields"), "time_code"), testfiles::Narrow(kTimeCode));
         EXPECT_TRUE(Flag(Member(upload, "attempts").items[1], "minidump_only"));
       }},
      {"413 twice", R"([{"status": 413}])", "rejected", 2, nullptr},
      {"Discarded= is the server's no, sent once", R"([{"status": 200, "body": "Discarded=1"}])", "rejected", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_NE(Text(upload, "reason").find("discarded"), std::string::npos);
       }},
      {"400 is refused for good", R"([{"status": 400}, {"status": 200}])", "rejected", 1, nullptr},
      {"a dropped connection, then 200", R"([{"drop": true}, {"status": 200, "body": "id-after-drop"}])", "delivered",
       2, nullptr},
      {"Backtrace's JSON answer", R"([{"status": 200, "body": "{\"response\":\"ok\",\"_rxid\":\"03000000-4f0e-7c4d\"}"}])",
       "delivered", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_EQ(Text(upload, "server_report_id"), "03000000-4f0e-7c4d");
       }},
      {"BugSplat's JSON answer",
       R"([{"status": 200, "body": "{\"status\":\"success\",\"current_server_time\":1704438489,\"message\":\"Crash successfully uploaded\",\"crashId\":1001}"}])",
       "delivered", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_EQ(Text(upload, "server_report_id"), "1001");
       }},
      {"Sentry's bare UUID", R"([{"status": 200, "body": "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105"}])", "delivered", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_EQ(Text(upload, "server_report_id"), "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105");
       }},
      {"a 201 with an empty body: delivered, no id", R"([{"status": 201, "body": ""}])", "delivered", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_EQ(Member(upload, "server_report_id").kind, JsonValue::Kind::kNull);
         EXPECT_NE(Text(upload, "reason").find("answer not understood"), std::string::npos);
       }},
      {"an answer that writes lines into the log",
       R"([{"status": 200, "body": "thanks\r\n2027-01-01 00:00:00.000 [pid 1] The report [x] is delivered\u0007"}])",
       "delivered", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string& log) {
         EXPECT_EQ(Member(upload, "server_report_id").kind, JsonValue::Kind::kNull);
         EXPECT_NE(Text(upload, "reason").find("answer not understood: thanks??2027-01-01"), std::string::npos)
             << Text(upload, "reason");
         EXPECT_EQ(log.find("\n2027-01-01 00:00:00.000 [pid 1]"), std::string::npos) << log;
         EXPECT_EQ(log.find('\a'), std::string::npos) << log;
       }},
      {"a long answer is cut", R"([{"status": 200, "body": ")" + std::string(70000, 'x') + R"("}])", "delivered", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string& log) {
         EXPECT_LT(Text(upload, "reason").size(), 400u);
         EXPECT_EQ(log.find(std::string(257, 'x')), std::string::npos);
       }},
      {"a 200 HTML maintenance page is no delivery",
       R"([{"status": 200, "body": "<!DOCTYPE html><html><body>Maintenance</body></html>", "content_type": "text/html"},
           {"status": 200, "body": "CrashID=bp-after-maintenance"}])",
       "delivered", 2,
       [](const CrashServer&, const JsonValue& upload, const std::string& log) {
         EXPECT_EQ(Text(upload, "server_report_id"), "bp-after-maintenance");
         EXPECT_NE(log.find("with an HTML page"), std::string::npos) << log;
       }},
      {"a refusal keeps its reason", R"([{"status": 400, "body": "Discarded=malformed_no_annotations\nmore"}])",
       "rejected", 1,
       [](const CrashServer&, const JsonValue& upload, const std::string& log) {
         EXPECT_NE(Text(upload, "reason").find("400: Discarded=malformed_no_annotations"), std::string::npos)
             << Text(upload, "reason");
         EXPECT_EQ(Text(upload, "reason").find("more"), std::string::npos);
         EXPECT_NE(log.find("Discarded=malformed_no_annotations"), std::string::npos) << log;
       }},
      {"beyond max_bytes even alone, refused unsent", "", "rejected", 0,
       [](const CrashServer&, const JsonValue& upload, const std::string&) {
         EXPECT_NE(Text(upload, "reason").find("max_bytes"), std::string::npos);
       },
       "max_bytes=1000\r\n"},
  };
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Case c;
    CrashServer server(c.Server(), row.script);
    ASSERT_TRUE(server.started());
    const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url(), row.settings, 5, 10));
    const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
    ASSERT_TRUE(run.finished) << run.log;
    const std::string outcome = row.outcome;
    const std::wstring report = outcome == "delivered" ? c.uploaded : c.failed;
    ASSERT_TRUE(testfiles::Exists(report + L"\\manifest.json")) << run.log;
    EXPECT_FALSE(testfiles::Exists(c.pending));
    const JsonValue upload = Upload(report);
    EXPECT_EQ(Text(upload, "outcome"), outcome) << run.log;
    EXPECT_EQ(server.RequestCount(), row.requests) << run.log;
    EXPECT_EQ(Member(upload, "attempts").items.size(), row.requests);
    if (row.check) row.check(server, upload, run.log);
  }
}

// A moved endpoint (a moved ingest host, a load balancer): never followed, never given up for good;
// the manifest names where it points, without its path or query.
TEST(ReporterUploadTest, ARedirectIsNotFollowedAndTheReportWaitsForALaterStart) {
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    const Case c;
    CrashServer server(c.Server(), R"([{"status": )" + std::to_string(status) +
                                       R"(, "headers": {"Location": "https://moved.example.com/api/9/minidump/?sentry_key=)" +
                                       kSecret + R"("}}, {"status": 200}])");
    ASSERT_TRUE(server.started());
    const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url(), "", 5, 10));
    const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
    ASSERT_TRUE(run.finished) << run.log;
    ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << run.log;
    const JsonValue upload = Upload(c.failed);
    EXPECT_EQ(Text(upload, "outcome"), "retry_later") << run.log;
    EXPECT_EQ(server.RequestCount(), 1u);
    ASSERT_EQ(Member(upload, "attempts").items.size(), 1u);
    EXPECT_EQ(Text(Member(upload, "attempts").items[0], "location"), "https://moved.example.com");
    EXPECT_NE(Text(upload, "reason").find("moved to https://moved.example.com"), std::string::npos) << Text(upload, "reason");
    EXPECT_NE(Member(upload, "next_attempt_after").kind, JsonValue::Kind::kNull);
    EXPECT_EQ(run.log.find(kSecret), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("/api/9"), std::string::npos) << run.log;
  }
}

// The answer lost after the server took the body: every attempt carries the id the report got
// when it was written, so the server can tell it sees one report. Sentry's minidump endpoint takes
// it as the event's id.
TEST(ReporterUploadTest, EveryAttemptCarriesTheReportsOwnId) {
  const Case c;
  CrashServer server(c.Server(), R"([{"stall": 4}, {"status": 200}])");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(WithKey(server), "", 2, 20));
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << run.log;
  const std::string id = Text(testfiles::ReadStrictJson(c.uploaded + L"\\manifest.json"), "report_id");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  std::string hex;
  for (const char ch : id) {
    if (ch != '-') hex += ch;
  }
  const std::vector<JsonValue> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u) << run.log;
  for (const JsonValue& request : requests) {
    EXPECT_EQ(Text(Member(request, "fields"), "report_id"), id);
    EXPECT_EQ(Text(Member(request, "fields"), "sentry[event_id]"), hex);
  }
}

// A report is sent whole or not at all: a manifest that names a dump which is not there keeps the
// report, with a decision of its own (Sentry would refuse it for good as "missing minidump").
TEST(ReporterUploadTest, AReportWhoseDumpIsMissingIsNotSent) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  ASSERT_TRUE(DeleteFileW((c.pending + L"\\minidump.dmp").c_str()));

  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(server.RequestCount(), 0u) << run.log;
  const JsonValue upload = Upload(c.pending);
  EXPECT_EQ(Text(upload, "decision"), "dump_missing") << run.log;
  EXPECT_EQ(Text(upload, "outcome"), "not_sent");
  EXPECT_NE(run.log.find("names a minidump that is not there"), std::string::npos) << run.log;
}

// An old report whose manifest cannot be read is left where it is, and the log says which.
TEST(ReporterUploadTest, AnOldReportWhoseManifestCannotBeReadIsLeftAndNamed) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  testfiles::PlantedManifest(c.pending + L"\\manifest.json");
  ASSERT_TRUE(testfiles::WriteAll(c.pending + L"\\manifest.json", "{\"upload\": "));

  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(server.RequestCount(), 0u) << run.log;
  EXPECT_EQ(testfiles::ReadAll(c.pending + L"\\manifest.json"), "{\"upload\": ");
  EXPECT_NE(run.log.find("The old report [" + testfiles::Narrow(kTimeCode) + "] has no manifest that can be read"),
            std::string::npos)
      << run.log;
}

// A crash the host could not hand over (its mutex came back abandoned, its evidence on disk) is
// decided and sent like any other: without a dump, which servers take.
TEST(ReporterUploadTest, ACrashNotHandedOverIsDeliveredToo) {
  const Case c;
  CrashServer server(c.Server(), R"([{"status": 200, "body": "CrashID=bp-left-behind"}])");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", {L"--build", L"development", L"--no-hand-over"});
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << run.log;
  const JsonValue manifest = testfiles::ReadStrictJson(c.uploaded + L"\\manifest.json");
  EXPECT_FALSE(Flag(manifest, "handed_over"));
  const JsonValue upload = Upload(c.uploaded);
  EXPECT_EQ(Text(upload, "decision"), "send");
  EXPECT_EQ(Text(upload, "outcome"), "delivered");
  EXPECT_EQ(Text(upload, "server_report_id"), "bp-left-behind");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(FileParts(server.Requests()[0]), (std::set<std::string>{"info.json"}));
}

// A server that answers 413 before it reads a large body and closes the connection: the failure
// looks like the network's, yet the next attempt goes with the minidump alone.
TEST(ReporterUploadTest, ALargeBodyClosedUnderIsSentNextAsTheMinidumpAlone) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  // A listed file large enough that the body cannot sit in the sockets' buffers.
  std::string large(24u * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(testfiles::WriteAll(c.pending + L"\\info.json", large));

  CrashServer server(c.Server(), R"([{"status": 413, "early": true, "body": "Payload Too Large"},
                                      {"status": 200, "body": "CrashID=bp-small"}])");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url(), "gzip=0\r\nmax_bytes=104857600\r\n", 20, 40));
  const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << run.log;
  const JsonValue upload = Upload(c.uploaded);
  EXPECT_EQ(Text(upload, "outcome"), "delivered") << run.log;
  EXPECT_EQ(Text(upload, "server_report_id"), "bp-small");
  const std::vector<JsonValue>& attempts = Member(upload, "attempts").items;
  ASSERT_EQ(attempts.size(), 2u) << run.log;
  EXPECT_FALSE(Flag(attempts[0], "minidump_only"));
  // No answer came through the reset: only the early close tells the reporter to send less.
  EXPECT_EQ(Member(attempts[0], "status").kind, JsonValue::Kind::kNull) << run.log;
  EXPECT_NE(run.log.find("The connection closed under a body"), std::string::npos) << run.log;
  EXPECT_TRUE(Flag(attempts[1], "minidump_only")) << run.log;
  const std::vector<JsonValue> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(FileParts(requests[1]), (std::set<std::string>{"upload_file_minidump"}));
}

// The studio's settings in UTF-8, as editors write them, and field names no header can hold raw.
TEST(ReporterUploadTest, FieldsFromAUtf8SettingsFileArriveAsWrittenWithTheirNamesMadeSafe) {
  const Case c;
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  const std::string settings = "\xEF\xBB\xBF[upload]\r\nurl=" + testfiles::Narrow(server.Url()) +
                               "\r\n[fields]\r\nprod=Jeu\xE2\x84\xA2 \xC2\xAB\xC3\xA9lan\xC2\xBB\r\n"
                               "tab\there=1\r\nctl\x01name=2\r\nends\\=3\r\nnom_\xC3\xA9=4\r\n";
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", settings);
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", {L"--build", L"development", L"--no-dump"});
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_EQ(server.RequestCount(), 1u) << run.log;
  const JsonValue request = server.Requests()[0];
  EXPECT_EQ(Member(request, "parse_error").kind, JsonValue::Kind::kNull) << Text(request, "parse_error");
  const JsonValue& fields = Member(request, "fields");
  EXPECT_EQ(Text(fields, "prod"), "Jeu\xE2\x84\xA2 \xC2\xAB\xC3\xA9lan\xC2\xBB");
  EXPECT_EQ(Text(fields, "tab%09here"), "1");
  EXPECT_EQ(Text(fields, "ctl%01name"), "2");
  EXPECT_EQ(Text(fields, "ends%5C"), "3");
  EXPECT_EQ(fields.Find("nom_\xC3\xA9"), nullptr);
  EXPECT_NE(run.log.find("in ASCII only"), std::string::npos) << run.log;
}

TEST(ReporterUploadTest, AStalledServerIsCutByTheTimeoutAndTheReportWaitsInFailedAttempts) {
  const Case c;
  CrashServer server(c.Server(), R"([{"stall": 60}])");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url(), "", 2, 3));
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << run.log;
  const JsonValue upload = Upload(c.failed);
  EXPECT_EQ(Text(upload, "outcome"), "retry_later");
  ASSERT_FALSE(Member(upload, "attempts").items.empty());
  for (const JsonValue& attempt : Member(upload, "attempts").items) EXPECT_TRUE(Flag(attempt, "timed_out"));
  EXPECT_GE(server.RequestCount(), 1u);
}

TEST(ReporterUploadTest, ADownServerLeavesTheReportInFailedAttemptsUntilALaterStartDeliversItOnce) {
  const Case c;
  const OfflineRun offline = CrashWhileOffline(c, 3);
  const std::wstring& reporter = offline.reporter;
  ASSERT_TRUE(offline.run.finished) << offline.run.log;
  ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << offline.run.log;
  const JsonValue waiting = Upload(c.failed);
  EXPECT_EQ(Text(waiting, "outcome"), "retry_later");
  ASSERT_GE(Member(waiting, "attempts").items.size(), 2u) << offline.run.log;
  EXPECT_EQ(Text(Member(waiting, "attempts").items[0], "error"), "12029");
  EXPECT_NE(Member(waiting, "next_attempt_after").kind, JsonValue::Kind::kNull);

  // The server is back; the next starts with the old-crashes switch send it once, and only once.
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url()));
  WaitUntilTheNextAttemptIsDue(c);
  for (int start = 2; start <= 3; ++start) {
    const CaseRun run = RunHost(c.Host(start), reporter, c.reports, L"exit", {L"--old-crashes"});
    ASSERT_TRUE(run.finished) << run.log;
  }
  EXPECT_FALSE(testfiles::Exists(c.failed));
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json"));
  const JsonValue upload = Upload(c.uploaded);
  EXPECT_EQ(Text(upload, "outcome"), "delivered");
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Part(1, "upload_file_minidump"), testfiles::ReadAll(c.uploaded + L"\\minidump.dmp"));
}

TEST(ReporterUploadTest, AReporterKilledMidUploadLeavesTheReportWholeAndPending) {
  const Case c;
  std::wstring reporter;
  {
    CrashServer stalled(c.Server(L"stalled"), R"([{"stall": 60}])");
    ASSERT_TRUE(stalled.started());
    reporter = InstallReporter(c.folder + L"\\install", Settings(stalled.Url(), "", 30, 60));
    Host host(c.Host(1), reporter, c.reports, L"crash", kDevelopment);
    host.Go();
    ASSERT_TRUE(PollUntil(kEndGuardMs, [&] { return stalled.RequestCount() == 1; })) << host.Log();
    host.KillReporter();
  }
  ASSERT_TRUE(testfiles::Exists(c.pending + L"\\manifest.json"));
  const JsonValue upload = Upload(c.pending);  // strict JSON: whole
  EXPECT_EQ(Text(upload, "decision"), "send");
  EXPECT_EQ(Text(upload, "outcome"), "pending");
  EXPECT_FALSE(testfiles::Exists(c.reports + L"\\" + kTimeCode + L".sending"));
  EXPECT_EQ(testfiles::ReadAll(c.pending + L"\\minidump.dmp").substr(0, 4), "MDMP");

  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(2), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(Text(Upload(c.uploaded), "outcome"), "delivered") << run.log;
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A crash that was not handed over is reported from what the host left, while an earlier report
// is still being sent in the background: that delivery ends, and says how, before the log closes.
TEST(ReporterUploadTest, AnOldReportStillBeingSentIsLoggedToItsEndWhenACrashWasNotHandedOver) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);

  CrashServer stalled(c.Server(), R"([{"stall": 60}])");
  ASSERT_TRUE(stalled.started());
  WriteSettings(reporter, Settings(stalled.Url(), "", 2, 3));
  Host host(c.Host(1), reporter, c.reports, L"crash",
            std::vector<std::wstring>{L"--old-crashes", L"--no-hand-over", L"--build", L"development"},
            L"20240106-000000000");
  host.Go();
  ASSERT_TRUE(host.Wait()) << host.Log();
  const std::string log = host.Log();
  const size_t outcome = log.find("The report [" + testfiles::Narrow(kTimeCode) + "] is retry_later");
  const size_t done = log.find("Crash reporter done.");
  ASSERT_NE(outcome, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(outcome, done) << log;
  EXPECT_NE(log.find("without a hand-over"), std::string::npos) << log;
}

TEST(ReporterUploadTest, EightReportersWithPendingReportsDeliverEachExactlyOnce) {
  constexpr int kReports = 8;
  const Case c;
  // One real report, kept by a host without consent; seven copies under other time codes, all
  // marked as decided and pending, as a reporter ended mid-upload leaves them.
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  {
    const CaseRun run = RunHost(c.Host(0), reporter, c.reports, L"crash", {L"--build", L"development", L"--no-upload"});
    ASSERT_TRUE(run.finished) << run.log;
  }
  std::string manifest = testfiles::ReadAll(c.pending + L"\\manifest.json");
  auto replace = [](std::string* text, const std::string& from, const std::string& to) {
    const size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text->replace(at, from.size(), to);
  };
  replace(&manifest, "\"decision\": \"no_consent\"", "\"decision\": \"send\"");
  replace(&manifest, "\"outcome\": \"not_sent\"", "\"outcome\": \"pending\"");
  std::set<std::string> time_codes;
  for (int n = 0; n < kReports; ++n) {
    const std::string time_code = "20240104-07080900" + std::to_string(n);
    time_codes.insert(time_code);
    const std::wstring folder = c.reports + L"\\" + testfiles::Widen(time_code);
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const wchar_t* name : {L"\\minidump.dmp", L"\\info.json"}) {
      ASSERT_TRUE(CopyFileW((c.pending + name).c_str(), (folder + name).c_str(), FALSE));
    }
    std::string text = manifest;
    replace(&text, "\"time_code\": \"" + testfiles::Narrow(kTimeCode) + "\"", "\"time_code\": \"" + time_code + "\"");
    ASSERT_TRUE(testfiles::WriteAll(folder + L"\\manifest.json", text));
  }
  ASSERT_TRUE(time_codes.count(testfiles::Narrow(kTimeCode)) == 0);
  // The original, under its own time code, stays unsent: it was kept without consent. Each answer
  // takes a while, so that every reporter is up and looking at the same reports meanwhile.
  CrashServer server(c.Server(), R"([{"status": 200, "delay": 0.5}])");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url(), "", 5, 30));

  std::vector<std::unique_ptr<Host>> hosts;
  for (int n = 1; n <= kReports; ++n) {
    hosts.push_back(std::make_unique<Host>(c.Host(n), reporter, c.reports, L"exit",
                                           std::vector<std::wstring>{L"--old-crashes"}, L"20240106-000000000"));
  }
  for (auto& host : hosts) host->Go();
  for (auto& host : hosts) EXPECT_TRUE(host->Wait()) << host->Log();

  const std::vector<JsonValue> requests = server.Requests();
  std::multiset<std::string> received;
  for (const JsonValue& request : requests) received.insert(Text(Member(request, "fields"), "time_code"));
  EXPECT_EQ(received, std::multiset<std::string>(time_codes.begin(), time_codes.end()));
  for (const std::string& time_code : time_codes) {
    const std::wstring name = testfiles::Widen(time_code);
    EXPECT_FALSE(testfiles::Exists(c.reports + L"\\" + name)) << time_code;
    EXPECT_EQ(Text(Upload(c.reports + L"\\uploaded\\" + name), "outcome"), "delivered") << time_code;
  }
  EXPECT_EQ(Text(Upload(c.pending), "decision"), "no_consent");
}

// The crash report folder is writable by the player's other programs: "uploaded" planted as a link
// elsewhere must not take a delivered report (the reporter runs elevated) anywhere else.
TEST(ReporterUploadTest, ADeliveredReportIsNeverMovedThroughALinkedUploadedFolder) {
  const Case c(testfiles::FreshFolderWithLinks());
  const std::wstring elsewhere = c.folder + L"\\elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  CreateDirectoryW(c.reports.c_str(), nullptr);
  ASSERT_TRUE(testfiles::MakeUnixLink(elsewhere, c.reports + L"\\uploaded"));
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", {L"--build", L"development", L"--no-dump"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_FALSE(testfiles::Exists(elsewhere + L"\\" + kTimeCode)) << run.log;
  // Delivered, and said so in its manifest, the report stays where it was written.
  ASSERT_TRUE(testfiles::Exists(c.pending + L"\\manifest.json")) << run.log;
  EXPECT_EQ(Text(Upload(c.pending), "outcome"), "delivered");
  EXPECT_NE(run.log.find("is a link"), std::string::npos) << run.log;
}

// A folder the player's programs may not read (the reporter runs elevated): what lies there must
// never reach the crash server, and nothing of it may move.
constexpr char kAdminOnly[] = "admin-only: not for any crash server";

// The crash report folder is the player's to write: an old report swapped for a link while the
// reporter sends it (after a 413, before the minidump alone is read) must not lead it elsewhere.
TEST(ReporterUploadTest, AnOldReportSwappedForALinkWhileItIsSentSendsAndMovesNothingBehindTheLink) {
  const Case c(testfiles::FreshFolderWithLinks());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  const std::wstring vault = c.folder + L"\\vault";
  ASSERT_TRUE(CreateDirectoryW(vault.c_str(), nullptr));
  testfiles::PlantedManifest(vault + L"\\manifest.json");
  for (const wchar_t* name : {L"\\minidump.dmp", L"\\info.json", L"\\manifest.json"}) {
    ASSERT_TRUE(testfiles::WriteAll(vault + name, kAdminOnly));
  }
  // The first answer waits for the test's marker: the swap happens while the reporter waits.
  CrashServer server(c.Server(), R"([{"status": 413, "until": "go"}, {"status": 200, "body": "id-2"}])");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url(), "", 10, 30));
  Host host(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"}, L"20240106-000000000");
  host.Go();
  ASSERT_TRUE(PollUntil(kEndGuardMs, [&] { return server.RequestCount() >= 1; })) << host.Log();
  ASSERT_TRUE(testfiles::SwapFolderForLink(c.pending, c.folder + L"\\moved", vault));
  ASSERT_TRUE(testfiles::WriteAll(c.Server() + L"\\go", ""));
  ASSERT_TRUE(host.Wait());
  const std::string log = host.Log();
  for (size_t number = 1; number <= server.RequestCount(); ++number) {
    EXPECT_NE(server.Part(number, "upload_file_minidump"), kAdminOnly) << log;
    EXPECT_NE(server.Part(number, "info.json"), kAdminOnly) << log;
  }
  // The folder behind the link stays where it is, whole.
  for (const wchar_t* name : {L"\\minidump.dmp", L"\\info.json", L"\\manifest.json"}) {
    EXPECT_EQ(testfiles::ReadAll(vault + name), kAdminOnly) << log;
  }
  EXPECT_NE(testfiles::ReadAll(c.uploaded + L"\\manifest.json"), kAdminOnly) << log;
}

// A report's file that is a second hard link to a file elsewhere is no file of the report.
TEST(ReporterUploadTest, AReportFileThatIsASecondHardLinkIsNeverSent) {
  const Case c(testfiles::FreshFolderWithLinks());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  const std::wstring secret = c.folder + L"\\secret.txt";
  ASSERT_TRUE(testfiles::WriteAll(secret, kAdminOnly));
  ASSERT_TRUE(DeleteFileW((c.pending + L"\\info.json").c_str()));
  ASSERT_TRUE(CreateHardLinkW((c.pending + L"\\info.json").c_str(), secret.c_str(), nullptr));
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_EQ(server.RequestCount(), 1u) << run.log;
  EXPECT_EQ(FileParts(server.Requests()[0]), (std::set<std::string>{"upload_file_minidump"})) << run.log;
  EXPECT_NE(server.Part(1, "info.json"), kAdminOnly);
  EXPECT_NE(run.log.find("[info.json] is left out"), std::string::npos) << run.log;
}

// The upload's record is what keeps a report from going twice and says where it stands: a report
// whose record cannot be written is not sent, and stays whole where it lies.
TEST(ReporterUploadTest, AReportWhoseRecordCannotBeWrittenIsNotSentAndStays) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  const std::string manifest = testfiles::ReadAll(c.pending + L"\\manifest.json");
  // A folder in the way of the manifest's temporary name: every write of the manifest fails.
  ASSERT_TRUE(CreateDirectoryW((c.pending + L"\\" + L"manifest.json.new").c_str(), nullptr));
  ASSERT_TRUE(testfiles::WriteAll(c.pending + L"\\manifest.json.new\\keep", "in the way"));
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  EXPECT_EQ(server.RequestCount(), 0u) << run.log;
  EXPECT_EQ(testfiles::ReadAll(c.pending + L"\\manifest.json"), manifest) << run.log;
  EXPECT_FALSE(testfiles::Exists(c.uploaded)) << run.log;
  EXPECT_FALSE(testfiles::Exists(c.failed)) << run.log;
  EXPECT_NE(run.log.find("its record could not be written"), std::string::npos) << run.log;
}

// The data file lies in a folder the player's programs can write: its "vo_upload_url" names no
// destination, whether the settings name one or not.
TEST(ReporterUploadTest, TheDataFilesUploadUrlIsLoggedAndIgnored) {
  for (const bool settings_url : {false, true}) {
    SCOPED_TRACE(settings_url ? "the settings name a URL" : "the settings name none");
    const Case c;
    const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
    PlantPendingReport(c, reporter);
    CrashServer attacker(c.Server(L"attacker"), "");
    CrashServer studio(c.Server(L"studio"), "");
    ASSERT_TRUE(attacker.started() && studio.started());
    std::string manifest = testfiles::ReadAll(c.pending + L"\\manifest.json");
    const std::string from = "\"crash_data\": {}";
    const size_t at = manifest.find(from);
    ASSERT_NE(at, std::string::npos);
    manifest.replace(at, from.size(), "\"crash_data\": {\"vo_upload_url\": \"" + testfiles::Narrow(attacker.Url()) + "\"}");
    ASSERT_TRUE(testfiles::WriteAll(c.pending + L"\\manifest.json", manifest));
    WriteSettings(reporter, settings_url ? Settings(studio.Url()) : std::string("[upload]\r\ntimeout_s=5\r\n"));
    const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(attacker.RequestCount(), 0u) << run.log;
    EXPECT_EQ(studio.RequestCount(), settings_url ? 1u : 0u) << run.log;
    EXPECT_NE(run.log.find("vo_upload_url; it is ignored"), std::string::npos) << run.log;
  }
}

// Every one of the studio's [fields] goes, however long the values before it, and a key of the data
// file under one of their names does not: the studio's value goes once, and the manifest and the
// log name the key as left out, with the reason.
TEST(ReporterUploadTest, EveryStudioFieldGoesAndADataFileKeyOfTheSameNameIsNamedAsLeftOut) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  CrashServer studio(c.Server(L"studio"), R"([{"status": 200, "body": "CrashID=bp-1"}])");
  ASSERT_TRUE(studio.started());
  std::string manifest = testfiles::ReadAll(c.pending + L"\\manifest.json");
  const std::string from = "\"crash_data\": {}";
  const size_t at = manifest.find(from);
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, from.size(), "\"crash_data\": {\"prod\": \"planted\", \"gamemode\": \"arena\"}");
  ASSERT_TRUE(testfiles::WriteAll(c.pending + L"\\manifest.json", manifest));
  std::string long_fields;
  for (int i = 0; i < 4; ++i) long_fields += "long" + std::to_string(i) + "=" + std::string(20000, 'a' + i) + "\r\n";
  WriteSettings(reporter, Settings(studio.Url()) + long_fields + "tail=1\r\n");
  const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
  ASSERT_TRUE(run.finished) << run.log;
  const std::vector<JsonValue> requests = studio.Requests();
  ASSERT_EQ(requests.size(), 1u) << run.log;
  const JsonValue& fields = Member(requests[0], "fields");
  EXPECT_EQ(Text(fields, "tail"), "1");
  EXPECT_TRUE(Text(fields, "long3") == std::string(20000, 'd')) << Text(fields, "long3").size() << " bytes";
  EXPECT_EQ(Text(fields, "gamemode"), "arena");
  size_t prods = 0;
  for (const JsonValue& name : Member(requests[0], "field_names").items) prods += name.text == "prod" ? 1 : 0;
  EXPECT_EQ(prods, 1u);
  EXPECT_EQ(Text(fields, "prod"), "Korvalis Test");
  const JsonValue upload = Upload(c.uploaded);
  const JsonValue& left_out = Member(upload, "fields_left_out");
  ASSERT_EQ(left_out.items.size(), 1u) << run.log;
  EXPECT_EQ(Text(left_out.items[0], "name"), "prod");
  EXPECT_NE(Text(left_out.items[0], "reason").find("[fields]"), std::string::npos);
  EXPECT_NE(run.log.find("The field [prod] is not sent"), std::string::npos) << run.log;
}

// A data file whose key would make a manifest larger than the reporter reads back: the key is
// left out with a note and a log line, and the report is written and delivered.
TEST(ReporterUploadTest, ADataFileKeyPastTheReportsBoundIsLeftOutAndTheReportDelivered) {
  const Case c;
  CrashServer server(c.Server(), R"([{"status": 200, "body": "CrashID=bp-3"}])");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url()));
  std::vector<std::wstring> flags = kDevelopment;
  flags.insert(flags.end(), {L"--large-data-key", L"12"});
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", flags);
  ASSERT_TRUE(run.finished) << run.log.substr(0, 4096);
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << run.log.substr(0, 4096);
  const JsonValue manifest = testfiles::ReadStrictJson(c.uploaded + L"\\manifest.json");
  EXPECT_EQ(Member(manifest, "crash_data").Find("large"), nullptr);
  bool noted = false;
  for (const JsonValue& note : Member(manifest, "notes").items) noted = noted || note.text.find("\"large\", were left out") != std::string::npos;
  EXPECT_TRUE(noted);
  EXPECT_NE(run.log.find("the first \"large\", were left out"), std::string::npos) << run.log.substr(0, 4096);
  EXPECT_EQ(server.RequestCount(), 1u);
}

// Lists one more copied file of `size` bytes that do not compress, "big.bin", in the planted report.
std::string PlantBigFile(const Case& c, size_t size) {
  std::string bytes;
  bytes.reserve(size);
  uint32_t state = 2463534242u;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes += static_cast<char>(state >> 7);
  }
  EXPECT_TRUE(testfiles::WriteAll(c.pending + L"\\big.bin", bytes));
  std::string manifest = testfiles::ReadAll(c.pending + L"\\manifest.json");
  const std::string from = "\"files\": [";
  const size_t at = manifest.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) manifest.insert(at + from.size(), "{\"file\": \"big.bin\", \"copied\": true},");
  EXPECT_TRUE(testfiles::WriteAll(c.pending + L"\\manifest.json", manifest));
  return bytes;
}

// A body too large to hold (beyond 4 MiB as sent, with gzip and without) is made again from the
// report's files while it is sent: it arrives whole, with its length declared, never chunked.
TEST(ReporterUploadTest, ABodyTooLargeToHoldArrivesWholeWithItsLengthDeclared) {
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const Case c;
    const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
    PlantPendingReport(c, reporter);
    const std::string big = PlantBigFile(c, 6 * 1024 * 1024);
    CrashServer server(c.Server(), "");
    ASSERT_TRUE(server.started());
    WriteSettings(reporter, Settings(server.Url(), gzip ? "" : "gzip=0\r\n"));
    const CaseRun run = RunHost(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"});
    ASSERT_TRUE(run.finished) << run.log;
    ASSERT_EQ(server.RequestCount(), 1u) << run.log;
    const JsonValue request = server.Requests()[0];
    EXPECT_FALSE(Flag(request, "chunked"));
    EXPECT_EQ(Text(request, "content_length"), Text(request, "body_bytes"));
    EXPECT_EQ(Flag(request, "gzip"), gzip);
    EXPECT_EQ(FileParts(request), (std::set<std::string>{"upload_file_minidump", "info.json", "big.bin"}));
    EXPECT_TRUE(server.Part(1, "big.bin") == big);
    EXPECT_EQ(Text(Upload(c.uploaded), "outcome"), "delivered") << run.log;
  }
}

// A file changed behind the reporter between two makings of a body it does not hold (here cut short
// while the server keeps its first answer, through the host's shell, past Wine's sharing) sends no
// shorter body as the declared one: the job ends as retry_later, with the reason.
TEST(ReporterUploadTest, AFileCutShortBetweenAttemptsEndsTheJobForLater) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  PlantBigFile(c, 6 * 1024 * 1024);
  CrashServer server(c.Server(), R"([{"status": 503, "until": "go"}, {"status": 200}])");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url(), "gzip=0\r\n", 10, 30));
  Host host(c.Host(1), reporter, c.reports, L"exit", {L"--old-crashes"}, L"20240106-000000000");
  host.Go();
  ASSERT_TRUE(PollUntil(kEndGuardMs, [&] { return server.RequestCount() >= 1; })) << host.Log();
  ASSERT_TRUE(testfiles::RunUnixShell("truncate -s 1000 '" + testfiles::UnixPath(c.pending + L"\\big.bin") + "'"));
  ASSERT_TRUE(testfiles::WriteAll(c.Server() + L"\\go", ""));
  ASSERT_TRUE(host.Wait());
  const std::string log = host.Log();
  ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << log;
  const JsonValue upload = Upload(c.failed);
  EXPECT_EQ(Text(upload, "outcome"), "retry_later") << log;
  EXPECT_NE(Text(upload, "reason").find("changed"), std::string::npos) << log;
  EXPECT_FALSE(testfiles::Exists(c.uploaded)) << log;
}

TEST(ReporterUploadTest, HttpsToASelfSignedLoopbackServerIsRefusedAndLogged) {
  const Case c;
  CrashServer server(c.Server(), "", CrashServer::Mode::kSelfSignedHttps);
  ASSERT_TRUE(server.started());
  const std::wstring url = L"https://127.0.0.1:" + std::to_wstring(server.port()) + L"/submit";
  // Room for a handshake on a loaded machine: the refusal itself comes at once.
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(url, "", 8, 8));
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", {L"--build", L"development", L"--no-dump"});
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << run.log;
  const JsonValue upload = Upload(c.failed);
  EXPECT_EQ(Text(upload, "outcome"), "retry_later");
  ASSERT_FALSE(Member(upload, "attempts").items.empty());
  // Wine 8 refuses the untrusted chain with 12157; Windows says 12175. No attempt got an answer.
  std::string refusal;
  for (const JsonValue& attempt : Member(upload, "attempts").items) {
    const std::string error = Text(attempt, "error");
    EXPECT_TRUE(error == "12157" || error == "12175" || error == "12002") << error;
    if (error != "12002") refusal = error;
  }
  ASSERT_FALSE(refusal.empty()) << run.log;
  EXPECT_NE(run.log.find("The upload failed (" + refusal), std::string::npos) << run.log;
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Each server preset against a stand-in of that server (tests/support/stand_in_servers.py), which
// enforces its documented rules: with the fields it needs the report lands in uploaded\ in the form
// that server reads; without them it is never sent and stays where it was written.
struct PresetCase {
  const char* name;
  const char* server;     // [upload] server=, empty for none
  const char* stand_in;   // the server the stand-in plays
  const char* fields;     // [fields] lines beyond prod and ver
  const wchar_t* path;    // the endpoint's path and query
  bool delivered;
  std::function<void(const JsonValue& request, const JsonValue& upload, const std::string& log)> check;
};

TEST(ReporterUploadTest, EachServerPresetIsTakenByItsServerOrKeptWhenAFieldItNeedsIsMissing) {
  auto attachments = [](const JsonValue& request, const char* key) {
    std::vector<std::string> names;
    for (const JsonValue& name : Member(Member(request, "stand_in"), key).items) names.push_back(name.text);
    return names;
  };
  const PresetCase cases[] = {
      {"sentry", "sentry", "sentry", "", L"/api/42/minidump/?sentry_key=f00dfeedc0ffee", true,
       [&](const JsonValue& request, const JsonValue&, const std::string&) {
         EXPECT_EQ(attachments(request, "attachments"), std::vector<std::string>{"info.json"});
         // The host's build as the event's release.
         EXPECT_EQ(Text(Member(request, "fields"), "sentry[release]"), BOOTSTRAPPER_PRODUCT_VERSION);
       }},
      {"socorro", "socorro", "socorro", "ProductName=Korvalis\r\nVersion=1.2.3\r\n", L"/submit", true,
       [&](const JsonValue& request, const JsonValue& upload, const std::string&) {
         EXPECT_NE(Text(upload, "server_report_id").find("bp-"), std::string::npos);
         // The settings' Version stays the one: the build's goes only where they name none.
         EXPECT_EQ(Text(Member(request, "fields"), "Version"), "1.2.3");
         EXPECT_EQ(attachments(request, "dumps"), (std::vector<std::string>{"upload_file_minidump", "info.json"}));
       }},
      {"bugsplat", "bugsplat", "bugsplat", "database=korvalis_db\r\nproduct=Korvalis\r\nversion=1.2.3\r\n",
       L"/post/bp/crash/crashpad.php", true,
       [&](const JsonValue& request, const JsonValue& upload, const std::string&) {
         EXPECT_EQ(Text(Member(request, "fields"), "format"), "minidump");
         EXPECT_NE(Text(upload, "server_report_id").find("1001"), std::string::npos);
       }},
      {"backtrace", "backtrace", "backtrace", "", L"/korvalis/0123456789abcdef/minidump", true,
       [&](const JsonValue& request, const JsonValue&, const std::string&) {
         EXPECT_EQ(attachments(request, "attachments"), std::vector<std::string>{"info.json"});
         EXPECT_TRUE(attachments(request, "ignored").empty());
         EXPECT_EQ(FileParts(request), (std::set<std::string>{"upload_file_minidump", "attachment_info.json"}));
         EXPECT_EQ(Text(Member(request, "fields"), "version"), BOOTSTRAPPER_PRODUCT_VERSION);
       }},
      {"the Breakpad form at Backtrace: info.json ignored", "", "backtrace", "", L"/korvalis/0123456789abcdef/minidump",
       true,
       [&](const JsonValue& request, const JsonValue&, const std::string&) {
         EXPECT_TRUE(attachments(request, "attachments").empty());
         EXPECT_EQ(attachments(request, "ignored"), std::vector<std::string>{"info.json"});
       }},
      {"socorro without ProductName: kept, never sent", "socorro", "socorro", "", L"/submit", false,
       [](const JsonValue&, const JsonValue&, const std::string& log) {
         const size_t said = log.find("needs the [fields] ProductName;");
         ASSERT_NE(said, std::string::npos) << log;
         EXPECT_EQ(log.find("needs the [fields]", said + 1), std::string::npos) << log;
       }},
      {"bugsplat without its version: kept, never sent", "bugsplat", "bugsplat",
       "database=korvalis_db\r\nproduct=Korvalis\r\n", L"/post/bp/crash/crashpad.php", false,
       [](const JsonValue&, const JsonValue&, const std::string& log) {
         EXPECT_NE(log.find("needs the [fields] version;"), std::string::npos) << log;
       }},
  };
  for (const PresetCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Case c;
    CrashServer server(c.Server(), "", CrashServer::Mode::kHttp, row.stand_in);
    ASSERT_TRUE(server.started());
    const std::string preset = *row.server == '\0' ? "" : std::string("server=") + row.server + "\r\n";
    const std::wstring reporter =
        InstallReporter(c.folder + L"\\install", Settings(server.Url(row.path), preset) + row.fields);
    const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(run.log.find(kSecret), std::string::npos) << run.log;
    if (!row.delivered) {
      EXPECT_EQ(server.RequestCount(), 0u) << run.log;
      ASSERT_TRUE(testfiles::Exists(c.pending + L"\\manifest.json")) << run.log;
      const JsonValue upload = Upload(c.pending);
      EXPECT_EQ(Text(upload, "decision"), "fields_missing");
      EXPECT_EQ(Text(upload, "outcome"), "not_sent");
      row.check(JsonValue(), upload, run.log);
      continue;
    }
    ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << run.log;
    const JsonValue upload = Upload(c.uploaded);
    EXPECT_EQ(Text(upload, "outcome"), "delivered") << run.log;
    const std::vector<JsonValue> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << run.log;
    EXPECT_EQ(Text(Member(requests[0], "stand_in"), "verdict"), "taken");
    // The id kept is the server's own, from its answer.
    const std::string id = Text(upload, "server_report_id");
    EXPECT_FALSE(id.empty());
    EXPECT_NE(Text(requests[0], "answer_body").find(id), std::string::npos) << id;
    EXPECT_EQ(server.Part(1, "upload_file_minidump"), testfiles::ReadAll(c.uploaded + L"\\minidump.dmp"));
    // The report's id goes to every server; as Sentry's event id with server=sentry alone.
    const std::string report_id = Text(testfiles::ReadStrictJson(c.uploaded + L"\\manifest.json"), "report_id");
    std::string hex;
    for (const char ch : report_id) {
      if (ch != '-') hex += ch;
    }
    EXPECT_EQ(Text(Member(requests[0], "fields"), "report_id"), report_id);
    EXPECT_EQ(Text(Member(requests[0], "fields"), "sentry[event_id]"), std::string(row.server) == "sentry" ? hex : "(no sentry[event_id])");
    row.check(requests[0], upload, run.log);
  }
}

// A stand-in refuses what its server refuses: the Breakpad form without a ProductName, sent to
// Socorro's collector, is discarded by its throttler.
TEST(ReporterUploadTest, TheSocorroStandInDiscardsAReportWithoutAProductName) {
  const Case c;
  CrashServer server(c.Server(), "", CrashServer::Mode::kHttp, "socorro");
  ASSERT_TRUE(server.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(server.Url()));
  const CaseRun run = RunHost(c.Host(), reporter, c.reports, L"crash", kDevelopment);
  ASSERT_TRUE(run.finished) << run.log;
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(Text(Member(server.Requests()[0], "stand_in"), "verdict"), "Discarded=rule_unsupported_product");
  ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << run.log;
  EXPECT_EQ(Text(Upload(c.failed), "outcome"), "rejected");
}

// An offline player: the report waits as retry_later. Later starts of the launcher, whose
// old-crashes switch is off, send it only when the studio's settings say resend=1.
TEST(ReporterUploadTest, WithResendALaterStartSendsWhatAnOfflineRunLeftThoughTheSwitchIsOff) {
  const Case c;
  const OfflineRun offline = CrashWhileOffline(c, 2);
  const std::wstring& reporter = offline.reporter;
  ASSERT_TRUE(offline.run.finished) << offline.run.log;
  ASSERT_TRUE(testfiles::Exists(c.failed + L"\\manifest.json")) << offline.run.log;
  EXPECT_EQ(Text(Upload(c.failed), "outcome"), "retry_later");
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WaitUntilTheNextAttemptIsDue(c);
  const struct {
    const char* settings;
    size_t requests;
  } starts[] = {{"", 0}, {"resend=0\r\n", 0}, {"resend=1\r\n", 1}, {"resend=1\r\n", 1}};
  int number = 1;
  for (const auto& start : starts) {
    SCOPED_TRACE(std::string("start with ") + start.settings);
    WriteSettings(reporter, Settings(server.Url(), start.settings));
    const CaseRun run = RunHost(c.Host(++number), reporter, c.reports, L"exit", {});
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(server.RequestCount(), start.requests) << run.log;
  }
  EXPECT_FALSE(testfiles::Exists(c.failed));
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json"));
  EXPECT_EQ(Text(Upload(c.uploaded), "outcome"), "delivered");
}

// The two stages: the reporter the host starts keeps its token for the host's memory alone and hands
// the rest to a second stage with the player's token.

using stagefacts::LoggedBy;
using stagefacts::SecondStagePid;

TEST(ReporterStagesTest, TheSecondStageHasThePlayersTokenAndDeliversTheReport) {
  const Case c;
  CrashServer stalled(c.Server(), R"([{"stall": 20}])");
  ASSERT_TRUE(stalled.started());
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", Settings(stalled.Url(), "", 3, 4));
  Host host(c.Host(), reporter, c.reports, L"crash", kDevelopment);
  host.Go();
  // Seen while its delivery waits for the stalled server.
  DWORD second = 0;
  PollUntil(kEndGuardMs, [&] {
    second = SecondStagePid(host.Log(), "new_report");
    return second != 0 && stalled.RequestCount() == 1;
  });
  ASSERT_NE(second, 0u) << host.Log();
  ASSERT_NE(second, host.ReporterPid());
  const stagefacts::TokenFacts token = stagefacts::TokenOf(second);
  ASSERT_TRUE(token.read) << token.problem;
  EXPECT_TRUE(token.administrators_deny_only) << "attributes 0x" << std::hex << token.administrators_attributes;
  // Wine keeps the elevation, the integrity level and the privileges of the restricted token as they
  // were; elsewhere they are checked as the system shows them.
  if (!stagefacts::RunsUnderWine()) {
    EXPECT_FALSE(token.elevated);
    EXPECT_EQ(token.integrity_rid, static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
    EXPECT_EQ(token.privileges, std::vector<std::string>{"SeChangeNotifyPrivilege"});
  }
  ASSERT_TRUE(host.Wait()) << host.Log();
  EXPECT_EQ(host.ReporterExit(), 0u) << host.Log();
  const std::string log = host.Log();
  // The first stage wrote the dump; the second the manifest and the delivery.
  EXPECT_TRUE(LoggedBy(log, host.ReporterPid(), "Wrote the dump")) << log;
  EXPECT_TRUE(LoggedBy(log, second, "Wrote the report")) << log;
  EXPECT_TRUE(LoggedBy(log, second, "Sending the report [")) << log;
  EXPECT_FALSE(LoggedBy(log, host.ReporterPid(), "Sending the report [")) << log;
  EXPECT_TRUE(LoggedBy(log, host.ReporterPid(), "The second stage " + std::to_string(second) + " ended with code 0"))
      << log;
}

// The data file says "old_crashes_reupload": the old report goes, though the studio's resend=0,
// as the host may ask; but it is the second stage that reads the key and sends it.
TEST(ReporterStagesTest, OldReportsTheDataFileAsksForAreSentOnlyByTheSecondStage) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  PlantPendingReport(c, reporter);
  CrashServer server(c.Server(), "");
  ASSERT_TRUE(server.started());
  WriteSettings(reporter, Settings(server.Url(), "resend=0\r\n"));
  Host host(c.Host(1), reporter, c.reports, L"crash", {L"--build", L"development", L"--reupload-key"},
            L"20240106-000000000");
  host.Go();
  ASSERT_TRUE(host.Wait()) << host.Log();
  const std::string log = host.Log();
  ASSERT_TRUE(testfiles::Exists(c.uploaded + L"\\manifest.json")) << log;
  EXPECT_EQ(Text(Upload(c.uploaded), "outcome"), "delivered") << log;
  EXPECT_FALSE(LoggedBy(log, host.ReporterPid(), "Old reports:")) << log;
  EXPECT_FALSE(LoggedBy(log, host.ReporterPid(), "Sending the old report [")) << log;
  const DWORD second = SecondStagePid(log, "new_report");
  ASSERT_NE(second, 0u) << log;
  EXPECT_TRUE(LoggedBy(log, second, "Sending the old report [")) << log;
}

// The data file's path names a pipe of the case's own, which learns the process of every open.
TEST(ReporterStagesTest, TheElevatedStageNeverOpensTheDataFile) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  stagefacts::OpenerPipe pipe(L"\\\\.\\pipe\\datafile-" + std::to_wstring(GetCurrentProcessId()) + L"-" + CaseName());
  ASSERT_TRUE(pipe.started());
  Host host(c.Host(1), reporter, c.reports, L"crash", {L"--build", L"development", L"--data-file", pipe.name()});
  host.Go();
  ASSERT_TRUE(host.Wait()) << host.Log();
  const std::string log = host.Log();
  EXPECT_EQ(pipe.Openers().count(host.ReporterPid()), 0u) << log;
  // The reporter did open it, in its second stage.
  const DWORD second = SecondStagePid(log, "new_report");
  ASSERT_NE(second, 0u) << log;
  EXPECT_TRUE(PollUntil(kStartGuardMs, [&] { return pipe.Openers().count(second) != 0; })) << log;
  EXPECT_EQ(pipe.Openers().count(host.ReporterPid()), 0u) << log;
}

// The program image is replaced, as only a Unix process can under Wine (it is held without delete
// sharing): the first stage starts nothing from it, and keeps the report whole with what it knows.
TEST(ReporterStagesTest, ASecondStageThatCannotStartLeavesTheReportWholeAndALogLine) {
  const Case c;
  const std::wstring reporter = InstallReporter(c.folder + L"\\install", "");
  Host host(c.Host(1), reporter, c.reports, L"crash", kDevelopment);
  const std::string image = testfiles::UnixPath(reporter);
  ASSERT_TRUE(testfiles::RunUnixShell("mv '" + image + "' '" + image + ".moved' && printf 'not a program' > '" + image + "'"));
  host.Go();
  ASSERT_TRUE(host.Wait()) << host.Log();
  const std::string log = host.Log();
  EXPECT_EQ(host.ReporterExit(), 5u) << log;
  EXPECT_TRUE(LoggedBy(log, host.ReporterPid(), "failed for the second stage")) << log;
  EXPECT_EQ(SecondStagePid(log, "new_report"), 0u) << log;
  EXPECT_EQ(testfiles::ReadAll(c.pending + L"\\minidump.dmp").substr(0, 4), "MDMP");
  const JsonValue manifest = testfiles::ReadStrictJson(c.pending + L"\\manifest.json");
  bool noted = false;
  for (const JsonValue& note : Member(manifest, "notes").items) {
    noted = noted || note.text.find("the second stage could not start") != std::string::npos;
  }
  EXPECT_TRUE(noted) << testfiles::ReadAll(c.pending + L"\\manifest.json");
  EXPECT_EQ(Text(Member(manifest, "exception"), "code"), "0xC0000005");
  // Nothing of the second stage's work was done in the first: no listed file copied, nothing sent.
  EXPECT_FALSE(testfiles::Exists(c.pending + L"\\info.json"));
  EXPECT_EQ(Member(manifest, "upload").kind, JsonValue::Kind::kNull);
}

}  // namespace
