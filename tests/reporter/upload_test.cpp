// The delivery's parts that need no server: the URL policy (which opens no connection), the
// settings file, the answers' meaning, the body's form and the manifest's upload record.
#include "upload.h"

#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gzip_body.h"
#include "json_writer.h"
#include "multipart.h"
#include "report_json.h"
#include "test_files.h"
#include "upload_record.h"
#include "upload_settings.h"
#include "winhttp_client.h"

namespace {

TEST(UploadUrlTest, PlainHttpOnlyToLoopbackAndHttpsToAnyHost) {
  const struct {
    const wchar_t* url;
    bool allowed;
    const wchar_t* host;
    unsigned port;
    const wchar_t* path;
  } cases[] = {
      {L"https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=abc", true, L"o0.ingest.sentry.io", 443,
       L"/api/42/minidump/?sentry_key=abc"},
      {L"HTTPS://submit.backtrace.io/universe/token/minidump", true, L"submit.backtrace.io", 443,
       L"/universe/token/minidump"},
      {L"https://crash.example.com:8443", true, L"crash.example.com", 8443, L"/"},
      {L"http://127.0.0.1:8080/submit", true, L"127.0.0.1", 8080, L"/submit"},
      {L"http://127.200.3.4/submit#part", true, L"127.200.3.4", 80, L"/submit"},
      {L"http://localhost/submit", true, L"localhost", 80, L"/submit"},
      {L"http://LOCALHOST:9/", true, L"LOCALHOST", 9, L"/"},
      {L"http://[::1]:8080/submit", true, L"::1", 8080, L"/submit"},
      // Plain http anywhere else, and anything that only looks like loopback, is refused.
      {L"http://crash.example.com/submit", false, L"", 0, L""},
      {L"http://10.0.0.1/submit", false, L"", 0, L""},
      {L"http://128.0.0.1/submit", false, L"", 0, L""},
      {L"http://127.0.0.1.example.com/submit", false, L"", 0, L""},
      {L"http://localhost.example.com/submit", false, L"", 0, L""},
      {L"http://127.1/submit", false, L"", 0, L""},
      {L"http://0x7f.0.0.1/submit", false, L"", 0, L""},
      {L"http://127.0.0.256/submit", false, L"", 0, L""},
      {L"http://[::ffff:127.0.0.1]/submit", false, L"", 0, L""},
      {L"http://[::2]/submit", false, L"", 0, L""},
      {L"http://user:secret@127.0.0.1/submit", false, L"", 0, L""},
      {L"https://user@crash.example.com/submit", false, L"", 0, L""},
      {L"http://127.0.0.1:99999/", false, L"", 0, L""},
      {L"https://crash.example.com:0/", false, L"", 0, L""},
      {L"https://crash.example.com:/", false, L"", 0, L""},
      {L"ftp://127.0.0.1/submit", false, L"", 0, L""},
      {L"file:///C:/submit", false, L"", 0, L""},
      {L"127.0.0.1/submit", false, L"", 0, L""},
      {L"https://crash example.com/", false, L"", 0, L""},
      {L"https:///submit", false, L"", 0, L""},
      {L"", false, L"", 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(c.url));
    const UploadUrl url = CheckUploadUrl(c.url);
    EXPECT_EQ(url.allowed, c.allowed);
    if (!c.allowed) {
      EXPECT_FALSE(url.refusal.empty());
      continue;
    }
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
  }
  EXPECT_TRUE(CheckUploadUrl(L"https://crash.example.com/").https);
  EXPECT_FALSE(CheckUploadUrl(L"http://127.0.0.1/").https);
  EXPECT_NE(CheckUploadUrl(L"http://crash.example.com/").refusal.find(L"loopback"), std::wstring::npos);
}

TEST(UploadUrlTest, TheLogShowsNoKeyFromTheQueryThePathOrTheUserPart) {
  EXPECT_EQ(UrlForLog(L"https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=abc123"),
            L"https://o0.ingest.sentry.io:443/***");
  EXPECT_EQ(UrlForLog(L"https://submit.backtrace.io/universe/abc123/minidump"), L"https://submit.backtrace.io:443/***");
  EXPECT_EQ(UrlForLog(L"http://127.0.0.1:8080/"), L"http://127.0.0.1:8080/");
  EXPECT_EQ(UrlForLog(L"http://[::1]:8080/"), L"http://[::1]:8080/");
  EXPECT_EQ(UrlForLog(L"https://user:abc123@crash.example.com/"), L"https://***");
  EXPECT_EQ(UrlForLog(L"http://crash.example.com/?key=abc123"), L"http://***");
  EXPECT_EQ(UrlForLog(L"abc123"), L"(an unusable URL)");
}

TEST(UploadSettingsTest, TheSettingsFileGivesItsValuesAndTheDefaultsStandForTheRest) {
  const std::wstring folder = testfiles::FreshFolder();
  const std::wstring path = folder + L"\\bootstrappercrashhandler.ini";
  EXPECT_FALSE(ReadUploadSettings(path).file_found);

  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\nurl= https://crash.example.com/submit \r\n"));
  UploadSettings defaults = ReadUploadSettings(path);
  EXPECT_TRUE(defaults.file_found);
  EXPECT_EQ(defaults.url, L"https://crash.example.com/submit");
  EXPECT_EQ(defaults.timeout_s, 30u);
  EXPECT_EQ(defaults.deadline_s, 120u);
  EXPECT_EQ(defaults.max_bytes, 20u * 1024 * 1024);
  EXPECT_TRUE(defaults.gzip);
  EXPECT_TRUE(defaults.fields.empty());
  EXPECT_TRUE(defaults.notes.empty());

  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\nurl=http://127.0.0.1:9/x\r\ntimeout_s=5\r\ndeadline_s=7\r\n"
                                        "max_bytes=1000\r\ngzip=0\r\n[fields]\r\nprod=Korvalis Game\r\n"
                                        "ver = 1.2.3\r\n; a comment\r\nempty=\r\n"));
  const UploadSettings given = ReadUploadSettings(path);
  EXPECT_EQ(given.timeout_s, 5u);
  EXPECT_EQ(given.deadline_s, 7u);
  EXPECT_EQ(given.max_bytes, 1000u);
  EXPECT_FALSE(given.gzip);
  ASSERT_EQ(given.fields.size(), 3u);
  EXPECT_EQ(given.fields[0], (std::pair<std::wstring, std::wstring>(L"prod", L"Korvalis Game")));
  EXPECT_EQ(given.fields[1], (std::pair<std::wstring, std::wstring>(L"ver", L"1.2.3")));
  EXPECT_EQ(given.fields[2], (std::pair<std::wstring, std::wstring>(L"empty", L"")));

  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\ntimeout_s=-1\r\ndeadline_s=soon\r\ngzip=2\r\n"));
  const UploadSettings malformed = ReadUploadSettings(path);
  EXPECT_TRUE(malformed.url.empty());
  EXPECT_EQ(malformed.timeout_s, 30u);
  EXPECT_EQ(malformed.deadline_s, 120u);
  EXPECT_TRUE(malformed.gzip);
  EXPECT_EQ(malformed.notes.size(), 3u);
}

HttpAnswer Answer(DWORD status, const std::string& body = "") {
  HttpAnswer answer;
  answer.answered = true;
  answer.status = status;
  answer.body = body;
  return answer;
}

TEST(UploadAnswerTest, EachAnswerMeansWhatTheProtocolSays) {
  EXPECT_EQ(JudgeAnswer(Answer(200, "bp-1")), AnswerVerdict::kDelivered);
  EXPECT_EQ(JudgeAnswer(Answer(201)), AnswerVerdict::kDelivered);
  EXPECT_EQ(JudgeAnswer(Answer(203)), AnswerVerdict::kDelivered);
  EXPECT_EQ(JudgeAnswer(Answer(200, "Discarded=1")), AnswerVerdict::kDiscarded);
  EXPECT_EQ(JudgeAnswer(Answer(413)), AnswerVerdict::kTooLarge);
  for (const DWORD status : {408u, 429u, 500u, 502u, 503u, 599u}) {
    EXPECT_EQ(JudgeAnswer(Answer(status)), AnswerVerdict::kRetry) << status;
  }
  for (const DWORD status : {204u, 301u, 307u, 400u, 401u, 403u, 404u, 405u, 410u}) {
    EXPECT_EQ(JudgeAnswer(Answer(status)), AnswerVerdict::kRefused) << status;
  }
  HttpAnswer failed;
  failed.error = 12029;
  EXPECT_EQ(JudgeAnswer(failed), AnswerVerdict::kRetry);

  EXPECT_EQ(BackoffSeconds(1), 1u);
  EXPECT_EQ(BackoffSeconds(2), 2u);
  EXPECT_EQ(BackoffSeconds(3), 4u);
  EXPECT_EQ(BackoffSeconds(7), 60u);
  EXPECT_EQ(BackoffSeconds(100), 60u);
}

TEST(UploadAnswerTest, RetryAfterIsReadAsSecondsOrAsADate) {
  SYSTEMTIME now = {};
  now.wYear = 2015;
  now.wMonth = 10;
  now.wDayOfWeek = 3;
  now.wDay = 21;
  now.wHour = 7;
  now.wMinute = 27;
  uint64_t seconds = 0;
  EXPECT_TRUE(RetryAfterSeconds(L"2", now, &seconds));
  EXPECT_EQ(seconds, 2u);
  EXPECT_TRUE(RetryAfterSeconds(L" 120 ", now, &seconds));
  EXPECT_EQ(seconds, 120u);
  EXPECT_TRUE(RetryAfterSeconds(L"Wed, 21 Oct 2015 07:28:00 GMT", now, &seconds));
  EXPECT_EQ(seconds, 60u);
  EXPECT_TRUE(RetryAfterSeconds(L"Wed, 21 Oct 2015 07:00:00 GMT", now, &seconds));
  EXPECT_EQ(seconds, 0u);
  EXPECT_FALSE(RetryAfterSeconds(L"", now, &seconds));
  EXPECT_FALSE(RetryAfterSeconds(L"soon", now, &seconds));
}

TEST(UploadBodyTest, TheMultipartBodyKeepsItsPartsApartAndGzipRoundTrips) {
  std::vector<FormPart> parts(2);
  parts[0].name = "say \"hi\"\r\n";
  parts[0].data = "a value";
  parts[1].file = true;
  parts[1].name = "upload_file_minidump";
  parts[1].filename = "minidump.dmp";
  static const char kDump[] = "MDMP\0\x01--------------------------------abc";
  parts[1].data = std::string(kDump, sizeof kDump - 1);
  const MultipartBody body = BuildMultipartBody(parts, "abc");
  // The boundary made from "abc" occurs in the dump: it is lengthened until it does not.
  EXPECT_NE(body.boundary, "------------------------abc");
  EXPECT_EQ(parts[1].data.find(body.boundary), std::string::npos);
  EXPECT_EQ(body.content_type, "multipart/form-data; boundary=" + body.boundary);
  const std::string expected = "--" + body.boundary +
                               "\r\nContent-Disposition: form-data; name=\"say %22hi%22%0D%0A\"\r\n\r\na value\r\n--" +
                               body.boundary +
                               "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
                               "filename=\"minidump.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                               parts[1].data + "\r\n--" + body.boundary + "--\r\n";
  EXPECT_EQ(body.bytes, expected);

  std::string compressed;
  ASSERT_TRUE(GzipCompress(body.bytes, &compressed));
  ASSERT_GE(compressed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1Fu);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8Bu);
  std::string restored(body.bytes.size() + 16, '\0');
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(&compressed[0]);
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(&restored[0]);
  stream.avail_out = static_cast<uInt>(restored.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  restored.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(restored, body.bytes);
}

TEST(UploadBodyTest, NoProfilePathGoesOutInAField) {
  EXPECT_EQ(WithoutProfilePath(L"C:\\Users\\Ada Lovelace\\AppData\\Local\\game\\x.log", L"C:\\Users\\Ada Lovelace"),
            L"%USERPROFILE%\\AppData\\Local\\game\\x.log");
  EXPECT_EQ(WithoutProfilePath(L"c:\\users\\ada lovelace\\x", L"C:\\Users\\Ada Lovelace"), L"%USERPROFILE%\\x");
  EXPECT_EQ(WithoutProfilePath(L"D:\\Users\\bob\\saves and E:\\users\\eve", L"C:\\Users\\Ada"),
            L"D:\\Users\\<user>\\saves and E:\\users\\<user>");
  EXPECT_EQ(WithoutProfilePath(L"no path here", L"C:\\Users\\Ada"), L"no path here");
}

// A report folder as the reporter leaves it, with a manifest written by the reporter's own code.
std::wstring ReportFolder(bool full_dump) {
  const std::wstring folder = testfiles::FreshFolder(full_dump ? L"-full" : L"");
  CrashReport report;
  report.folder = folder;
  report.time_code = L"20240105-070809004";
  report.host_exe_name = L"game.exe";
  report.engine_build = L"ship";
  report.first_party = L"steam";
  report.version_lib = L"0.24.1";
  report.version_app = L"0.21.4";
  report.exception.record_read = true;
  report.exception.code = 0xC0000005;
  report.exception.address = 0x140001557;
  report.dump_requested = true;
  report.dump_full = full_dump;
  report.dump_name = full_dump ? L"fulldump.dmp" : L"minidump.dmp";
  report.dump.written = true;
  report.dump.size = 8;
  ReportFile file;
  file.entry.zipname = L"game.log";
  file.stored_name = L"game.log";
  file.copied = true;
  report.files.push_back(file);
  ReportFile missing;
  missing.entry.zipname = L"absent.log";
  report.files.push_back(missing);
  JsonValue path = JsonText("C:\\Users\\Ada\\AppData\\Local\\game\\saves");
  report.crash_data = {{"gamemode", JsonText("arena")},
                       {"vo_upload_url", JsonText("https://crash.example.com/?sentry_key=abc")},
                       {"save_folder", path},
                       {"user_id", JsonNumber("1234")}};
  EXPECT_TRUE(testfiles::WriteAll(folder + L"\\" + report.dump_name, "MDMP\x01\x02\x03\x04"));
  EXPECT_TRUE(testfiles::WriteAll(folder + L"\\game.log", "log text"));
  EXPECT_TRUE(testfiles::WriteAll(folder + L"\\planted.txt", "not listed"));
  safefiles::Folder held;
  EXPECT_TRUE(safefiles::OpenVerifiedFolder(folder, false, &held));
  EXPECT_TRUE(WriteManifestInFolder(held, BuildManifest(report), false));
  return folder;
}

TEST(UploadBodyTest, TheReportGoesAsFieldsTheMinidumpAndTheListedFiles) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const std::vector<FormPart> parts = ReportParts(folder, manifest, {{L"prod", L"Game"}}, false);
  std::vector<std::string> names;
  for (const FormPart& part : parts) names.push_back(part.name + (part.file ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"gamemode", "save_folder", "user_id", "time_code", "exception_code",
                                             "exception_address", "exe_name", "build_kind", "platform",
                                             "version_library", "version_app", "prod", "upload_file_minidump*",
                                             "game.log*"}));
  auto value = [&](const std::string& name) {
    for (const FormPart& part : parts) {
      if (part.name == name) return part.data;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("save_folder"), "C:\\Users\\<user>\\AppData\\Local\\game\\saves");
  EXPECT_EQ(value("user_id"), "1234");
  EXPECT_EQ(value("exception_code"), "0xC0000005");
  EXPECT_EQ(value("exception_address"), "0x0000000140001557");
  EXPECT_EQ(value("build_kind"), "ship");
  EXPECT_EQ(value("upload_file_minidump"), "MDMP\x01\x02\x03\x04");
  EXPECT_EQ(value("game.log"), "log text");
  for (const FormPart& part : parts) {
    if (part.name == "upload_file_minidump") {
      EXPECT_EQ(part.filename, "minidump.dmp");
    }
  }

  const std::vector<FormPart> alone = ReportParts(folder, manifest, {}, true);
  EXPECT_EQ(alone.back().name, "upload_file_minidump");
  for (const FormPart& part : alone) EXPECT_NE(part.name, "game.log");

  // A full-memory dump never goes out.
  const std::wstring full = ReportFolder(true);
  ASSERT_TRUE(ReadManifestFile(full, &manifest));
  for (const FormPart& part : ReportParts(full, manifest, {}, false)) EXPECT_NE(part.name, "upload_file_minidump");
}

TEST(UploadRecordTest, TheUploadRecordSurvivesTheManifestsRewrite) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const size_t members = manifest.members.size();
  UploadRecord record;
  record.decision = "send";
  record.build_kind = "ship";
  record.throttle = "0.020000";
  record.draw = "0.011000";
  UploadAttempt failed;
  failed.time = "2024-01-05T07:08:12.120Z";
  failed.error = 12029;
  failed.bytes = 100;
  failed.gzip = true;
  UploadAttempt answered;
  answered.time = "2024-01-05T07:08:13.120Z";
  answered.answered = true;
  answered.status = 413;
  answered.bytes = 90;
  answered.minidump_only = true;
  record.attempts = {failed, answered};
  record.outcome = "retry_later";
  record.reason = "the deadline ended";
  record.next_attempt_ticks = 133489000000000000ull;
  PutUploadRecord(record, &manifest);
  PutUploadRecord(record, &manifest);  // replaced in place, not added twice
  EXPECT_EQ(manifest.members.size(), members + 1);
  ASSERT_TRUE(WriteManifestFile(folder, manifest));
  EXPECT_FALSE(testfiles::Exists(folder + L"\\manifest.json.new"));

  const JsonValue back = testfiles::ReadStrictJson(folder + L"\\manifest.json");
  const UploadRecord read = ReadUploadRecord(back);
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.decision, "send");
  EXPECT_EQ(read.draw, "0.011000");
  EXPECT_EQ(read.outcome, "retry_later");
  EXPECT_EQ(read.next_attempt_ticks, record.next_attempt_ticks);
  ASSERT_EQ(read.attempts.size(), 2u);
  EXPECT_FALSE(read.attempts[0].answered);
  EXPECT_EQ(read.attempts[0].error, 12029u);
  EXPECT_TRUE(read.attempts[0].gzip);
  EXPECT_TRUE(read.attempts[1].answered);
  EXPECT_EQ(read.attempts[1].status, 413u);
  EXPECT_TRUE(read.attempts[1].minidump_only);
  // The rest of the manifest is as it was.
  EXPECT_EQ(back.Find("time_code")->text, "20240105-070809004");
  EXPECT_EQ(back.Find("exception")->Find("code")->text, "0xC0000005");
}

}  // namespace

namespace {

// A report folder is writable by the player's other programs: a manifest planted there may name
// files outside the folder. Only plain names inside the report folder are ever read and sent.
TEST(UploadBodyTest, AManifestNamingFilesOutsideTheReportSendsNoneOfThem) {
  const std::wstring root = testfiles::FreshFolder();
  const std::wstring folder = root + L"\\20240105-070809004";
  CreateDirectoryW(folder.c_str(), nullptr);
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\secret.txt", "the player's secret"));
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\secret.dmp", "MDMP the player's secret"));
  const std::string absolute = testfiles::Narrow(root + L"\\secret.txt");
  std::string escaped;
  for (const char c : absolute) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string manifest =
      "{\"time_code\": \"20240105-070809004\", \"dump\": {\"written\": true, \"kind\": \"mini\", \"file\": "
      "\"..\\\\secret.dmp\"}, \"files\": [{\"copied\": true, \"file\": \"..\\\\secret.txt\"}, {\"copied\": true, "
      "\"file\": \"" + escaped + "\"}, {\"copied\": true, \"file\": \"../secret.txt\"}]}";
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\manifest.json", manifest));
  JsonValue read;
  ASSERT_TRUE(ReadManifestFile(folder, &read));
  for (const FormPart& part : ReportParts(folder, read, {}, false)) {
    EXPECT_FALSE(part.file) << part.name;
    EXPECT_EQ(part.data.find("secret"), std::string::npos) << part.name;
  }
}

}  // namespace
