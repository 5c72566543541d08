// What a crash server's answer means for a delivery, and how long to wait before the next attempt.
//
//   200 to 203          delivered, unless the body says "Discarded=" (Socorro's collector)
//   413                 too large: tried once more with the minidump alone
//   408, 429, 5xx       tried again after a back-off (or the server's Retry-After), until the deadline
//   no answer           (a network error, a time-out) tried again the same way
//   anything else       refused for good
#pragma once

#include <cstddef>
#include <cstdint>

#include "delivery/winhttp_client.h"

// What an answer means for the attempt.
enum class AnswerVerdict { kDelivered, kDiscarded, kTooLarge, kRetry, kRefused };

// The verdict on one attempt's answer (or its failure to get one).
AnswerVerdict JudgeAnswer(const HttpAnswer& answer);

// The verdict in words, for the log.
const char* VerdictName(AnswerVerdict verdict);

// Waiting before attempt number `attempt` (1 for the second attempt): 1, 2, 4 ... 60 seconds.
uint32_t BackoffSeconds(size_t attempt);

// Seconds to wait after `answer` before attempt number `attempt` + 1: the back-off, or the
// server's Retry-After (at most a day) when it gives one, which is logged.
uint64_t SecondsBeforeNextAttempt(const HttpAnswer& answer, size_t attempt);
