#include "delivery/server_answer.h"

#include <windows.h>

#include <algorithm>

#include "log/reporter_log.h"

namespace {

constexpr uint32_t kMaxBackoffS = 60;
constexpr uint64_t kMaxRetryAfterS = 24 * 3600;

}  // namespace

AnswerVerdict JudgeAnswer(const HttpAnswer& answer) {
  if (!answer.answered) return AnswerVerdict::kRetry;
  const DWORD status = answer.status;
  if (status >= 200 && status <= 203) {
    return answer.body.compare(0, 10, "Discarded=") == 0 ? AnswerVerdict::kDiscarded : AnswerVerdict::kDelivered;
  }
  if (status == 413) return AnswerVerdict::kTooLarge;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return AnswerVerdict::kRetry;
  return AnswerVerdict::kRefused;
}

const char* VerdictName(AnswerVerdict verdict) {
  switch (verdict) {
    case AnswerVerdict::kDelivered: return "delivered";
    case AnswerVerdict::kDiscarded: return "discarded";
    case AnswerVerdict::kTooLarge: return "too large";
    case AnswerVerdict::kRetry: return "to be retried";
    case AnswerVerdict::kRefused: return "refused";
  }
  return "";
}

uint32_t BackoffSeconds(size_t attempt) {
  if (attempt == 0) return 0;
  if (attempt > 6) return kMaxBackoffS;
  return std::min<uint32_t>(1u << (attempt - 1), kMaxBackoffS);
}

uint64_t SecondsBeforeNextAttempt(const HttpAnswer& answer, size_t attempt) {
  uint64_t wait_s = BackoffSeconds(attempt);
  if (!answer.retry_after.empty()) {
    SYSTEMTIME utc = {};
    GetSystemTime(&utc);
    uint64_t asked = 0;
    if (RetryAfterSeconds(answer.retry_after, utc, &asked)) {
      wait_s = std::min(asked, kMaxRetryAfterS);
      ReporterLog(L"The crash server asks to wait %llu s before the next attempt.\n",
                  static_cast<unsigned long long>(wait_s));
    }
  }
  return wait_s;
}
