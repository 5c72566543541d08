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

}  // namespace
