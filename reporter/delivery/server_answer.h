// What a crash server's answer means for a delivery, and how long to wait before the next attempt.
//
//   200 to 203          delivered, unless the body says "Discarded=" (Socorro's collector) or is an
//                       HTML page (a maintenance page, a portal): that is no delivery, tried again
//   3xx                 not followed (the endpoint is the one named); tried again on a later start
//   413                 too large: tried once more with the minidump alone
//   408, 429, 5xx       tried again after a back-off (or the server's Retry-After), until the deadline
//   no answer           (a network error, a time-out) tried again the same way; a large body whose
//                       connection was closed under it is tried next with the minidump alone
//   anything else       refused for good, with the body's first line as the reason
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/winhttp_client.h"

// What an answer means for the attempt.
enum class AnswerVerdict { kDelivered, kDiscarded, kTooLarge, kRetry, kRefused, kMoved };

// The verdict on one attempt's answer (or its failure to get one).
AnswerVerdict JudgeAnswer(const HttpAnswer& answer);

// The verdict in words, for the log.
const char* VerdictName(AnswerVerdict verdict);

// Whether a 2xx answer is an HTML page rather than a crash server's answer.
bool IsHtmlAnswer(const HttpAnswer& answer);

// A body above this many bytes whose connection closed before an answer came (a server that
// answered 413 before it read the body, then closed) is tried next with the minidump alone.
constexpr uint64_t kEarlyCloseShrinkBytes = 1024 * 1024;

// Whether an attempt without an answer failed after the connection was made: the server closed or
// reset it, or sent something that was no answer. Not a refused connection, a name not found, a
// time-out or a certificate refusal.
bool ClosedEarly(const HttpAnswer& answer);

// Longest text of a server's that reaches the log or the manifest.
constexpr size_t kAnswerTextLimit = 256;

// `text` made fit for one line of the log or the manifest: its first kAnswerTextLimit bytes, cut
// at a whole UTF-8 character, control characters (CR and LF among them), DEL and bytes that are no
// UTF-8 replaced by '?'.
std::string CleanedAnswerText(const std::string& text);

// The first line of `body`, cleaned: a refusal's reason.
std::string AnswerFirstLine(const std::string& body);

// The report id in a delivered answer's body.
struct AnswerId {
  bool understood = false;  // one of the forms below
  std::string id;           // cleaned; empty when not understood
};

// Socorro's collector (Antenna): "CrashID=bp-..." gives "bp-..."; a JSON object: its "id", "_rxid"
// or "crashId" (Sentry, Backtrace, BugSplat); a bare UUID (Sentry's minidump endpoint) as it is.
// Any other body is not understood.
AnswerId ReportIdFromAnswer(const std::string& body);

// The scheme and host of a redirect's Location ("https://ingest.example.com"), cleaned; the path
// and query (where keys may ride) never. Empty when there is no usable Location.
std::string LocationSchemeAndHost(const std::wstring& location);

// Waiting before attempt number `attempt` (1 for the second attempt): 1, 2, 4 ... 60 seconds.
uint32_t BackoffSeconds(size_t attempt);

// Seconds to wait after `answer` before attempt number `attempt` + 1: the back-off, or the
// server's Retry-After (at most a day) when it gives one, which is logged.
uint64_t SecondsBeforeNextAttempt(const HttpAnswer& answer, size_t attempt);
