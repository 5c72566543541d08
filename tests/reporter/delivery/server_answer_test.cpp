#include "delivery/server_answer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "delivery/winhttp_client.h"

namespace {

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
  for (const DWORD status : {204u, 400u, 401u, 403u, 404u, 405u, 410u}) {
    EXPECT_EQ(JudgeAnswer(Answer(status)), AnswerVerdict::kRefused) << status;
  }
  // A moved endpoint is never followed and never given up for good.
  for (const DWORD status : {300u, 301u, 302u, 303u, 307u, 308u}) {
    EXPECT_EQ(JudgeAnswer(Answer(status)), AnswerVerdict::kMoved) << status;
  }
  // A maintenance page is no delivery.
  EXPECT_EQ(JudgeAnswer(Answer(200, "<!DOCTYPE html><html><body>Down for maintenance</body></html>")),
            AnswerVerdict::kRetry);
  EXPECT_EQ(JudgeAnswer(Answer(201, "\r\n  <html>")), AnswerVerdict::kRetry);
  HttpAnswer typed = Answer(200, "Back soon");
  typed.content_type = L"text/html; charset=utf-8";
  EXPECT_EQ(JudgeAnswer(typed), AnswerVerdict::kRetry);
  typed.content_type = L"text/plain";
  EXPECT_EQ(JudgeAnswer(typed), AnswerVerdict::kDelivered);
  // An id of a known form under an HTML label is still the server's answer.
  HttpAnswer labelled = Answer(200, "CrashID=bp-6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105\n");
  labelled.content_type = L"text/html";
  EXPECT_EQ(JudgeAnswer(labelled), AnswerVerdict::kDelivered);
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

TEST(UploadAnswerTest, TheReportIdIsTakenFromEachServersAnswerAndNothingElse) {
  const struct {
    const char* name;
    std::string body;
    bool understood;
    std::string id;
  } cases[] = {
      {"Socorro's collector", "CrashID=bp-6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105\n", true,
       "bp-6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105"},
      {"Sentry's bare UUID", "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105", true, "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105"},
      {"a UUID without dashes", "6fa4b09d17a44f8e9d2c3a6e2f240105\r\n", true, "6fa4b09d17a44f8e9d2c3a6e2f240105"},
      {"Sentry's JSON", R"({"id":"6fa4b09d17a44f8e9d2c3a6e2f240105"})", true, "6fa4b09d17a44f8e9d2c3a6e2f240105"},
      {"Backtrace", R"({"response":"ok","_rxid":"03000000-4f0e-7c4d-1a2b-000000000000"})", true,
       "03000000-4f0e-7c4d-1a2b-000000000000"},
      {"BugSplat", R"({"status":"success","current_server_time":1704438489,"message":"Crash successfully uploaded","crash_type":"Windows.Native","crashId":1001})",
       true, "1001"},
      {"JSON without an id", R"({"status":"ok"})", false, ""},
      {"JSON with an id that is no token", R"({"id":"a\r\nb"})", false, ""},
      {"a plain word", "thanks", false, ""},
      {"an empty body", "", false, ""},
      {"CrashID= with line breaks inside", "CrashID=bp-1 and more\nline", false, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const AnswerId id = ReportIdFromAnswer(row.body);
    EXPECT_EQ(id.understood, row.understood);
    EXPECT_EQ(id.id, row.id);
  }
}

TEST(UploadAnswerTest, AServersTextReachesTheLogCutAndOnOneLine) {
  const struct {
    const char* name;
    std::string text;
    std::string cleaned;
  } cases[] = {
      {"plain", "Discarded=malformed_no_annotations", "Discarded=malformed_no_annotations"},
      {"CR LF and tab", "a\r\nFake log line\tx", "a??Fake log line?x"},
      {"NUL, ESC and DEL", std::string("a\0b\x1B[31mc\x7F", 10), "a?b?[31mc?"},
      {"UTF-8 kept", "\xC3\xA9l\xC3\xA9phant", "\xC3\xA9l\xC3\xA9phant"},
      {"bytes that are no UTF-8", "a\xFF\xC3(", "a?" "?("},
      {"a C1 control", "a\xC2\x85" "b", "a??b"},
      {"cut at 256", std::string(300, 'x'), std::string(256, 'x')},
      {"cut before a split character", std::string(255, 'x') + "\xC3\xA9", std::string(255, 'x')},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CleanedAnswerText(row.text), row.cleaned);
  }
  EXPECT_EQ(AnswerFirstLine("\r\n Discarded=malformed_x\nsecond line"), "Discarded=malformed_x");
  EXPECT_EQ(AnswerFirstLine(std::string(70000, 'y')), std::string(256, 'y'));

  EXPECT_EQ(LocationSchemeAndHost(L"https://ingest.example.com/api/42/minidump/?sentry_key=f00d"),
            "https://ingest.example.com");
  EXPECT_EQ(LocationSchemeAndHost(L"https://user:secret@moved.example.com:8443"), "https://moved.example.com:8443");
  EXPECT_EQ(LocationSchemeAndHost(L"/relative/path"), "");
  EXPECT_EQ(LocationSchemeAndHost(L""), "");
  EXPECT_EQ(LocationSchemeAndHost(L"https://evil\r\nX: 1/"), "https://evil??X: 1");
}

TEST(UploadAnswerTest, OnlyAConnectionClosedUnderTheBodyCountsAsAnEarlyClose) {
  const struct {
    DWORD error;
    bool timed_out;
    bool early;
  } cases[] = {
      {12030, false, true},   // the connection was closed or reset
      {12152, false, true},   // something that was no answer
      {10054, false, true},   // reset, as Wine passes it on
      {12029, false, false},  // nobody listens
      {12007, false, false},  // the name is unknown
      {12175, false, false},  // the certificate is refused
      {12002, true, false},   // a time-out: the server may still be reading
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.error);
    HttpAnswer answer;
    answer.error = row.error;
    answer.timed_out = row.timed_out;
    EXPECT_EQ(ClosedEarly(answer), row.early);
  }
  EXPECT_FALSE(ClosedEarly(Answer(413)));
}

}  // namespace
