#include "delivery/send_report.h"

#include <algorithm>
#include <new>
#include <string>

#include "delivery/make_body.h"
#include "delivery/record_outcome.h"
#include "delivery/server_answer.h"
#include "log/reporter_log.h"
#include "report/manifest.h"

namespace {

// The record's next attempt is in UTC FILETIME ticks, 100 ns each.
constexpr uint64_t kTicksPerSecond = 10000000;
// A moved endpoint is tried again no sooner than this: its settings must change first.
constexpr uint64_t kMovedRetryS = 3600;

// Sends the report of `job` until it is delivered, refused, or the deadline ends.
UploadResult SendReport(DeliveryJob* job) {
  bool minidump_only = false;
  UploadBody body;
  HttpPost post;
  // A body made while it is sent keeps the report's files open: they are closed before the report
  // is moved (Windows renames no folder with a file open inside).
  auto finish = [&](UploadResult result, const std::string& reason) {
    body = UploadBody();
    post = HttpPost();
    return RecordOutcome(job, result, reason);
  };
  // A minidump gone since the decision: never sent half.
  bool lacks_dump = false;
  auto dump_gone = [&]() {
    job->record.decision = "dump_missing";
    return finish(UploadResult::kRejected, "the minidump its manifest names could not be read; nothing was sent");
  };
  BodyBuild build = MakeBody(job, false, &body, &lacks_dump);
  if (lacks_dump) return dump_gone();
  if (build.outcome == BodyOutcome::kTooLarge) {
    ReporterLog(L"The report [%ls] is %llu bytes, beyond max_bytes %llu; sending the minidump alone.\n", job->name.c_str(),
                static_cast<unsigned long long>(build.plain_size), static_cast<unsigned long long>(job->settings->max_bytes));
    minidump_only = true;
    build = MakeBody(job, true, &body, &lacks_dump);
    if (lacks_dump) return dump_gone();
    if (build.outcome == BodyOutcome::kTooLarge) {
      return finish(UploadResult::kRejected, "the minidump alone is beyond max_bytes");
    }
  }
  if (build.outcome != BodyOutcome::kBuilt) return finish(UploadResult::kRetryLater, build.reason);
  bool shrunk_once = false;
  // The minidump alone from the next attempt on; false, with the job's `*result`, when it ends instead.
  auto shrink = [&](UploadResult* result) {
    shrunk_once = true;
    minidump_only = true;
    body = UploadBody();
    build = MakeBody(job, true, &body, &lacks_dump);
    if (lacks_dump) {
      *result = dump_gone();
    } else if (build.outcome == BodyOutcome::kTooLarge) {
      *result = finish(UploadResult::kRejected, "the minidump alone is beyond max_bytes");
    } else if (build.outcome != BodyOutcome::kBuilt) {
      *result = finish(UploadResult::kRetryLater, build.reason);
    } else if (!SaveRecord(job)) {
      *result = UploadResult::kRetryLater;
    } else {
      return true;
    }
    return false;
  };
  for (size_t attempt_number = 0;; ++attempt_number) {
    const ULONGLONG now = GetTickCount64();
    // The first attempt always goes; an attempt never outlives the deadline.
    const ULONGLONG left = job->deadline_tick > now ? job->deadline_tick - now : 0;
    if (attempt_number > 0 && left == 0) return finish(UploadResult::kRetryLater, "the deadline ended");
    post = HttpPost();
    post.https = job->url.https;
    post.host = job->url.host;
    post.port = job->url.port;
    post.path = job->url.path;
    post.headers = body.headers;
    post.body = body.bytes;
    post.source = body.source;
    post.timeout_ms = static_cast<uint32_t>(std::min<ULONGLONG>(job->settings->timeout_s * 1000ull,
                                                                std::max<ULONGLONG>(left, 1000)));
    const uint64_t sent_bytes = body.size;
    ReporterLog(L"Sending the report [%ls] to %ls: %llu bytes%ls%ls (attempt %u).\n", job->name.c_str(),
                job->url_for_log.c_str(), static_cast<unsigned long long>(sent_bytes),
                job->settings->gzip ? L", gzip" : L"", minidump_only ? L", the minidump alone" : L"",
                static_cast<unsigned>(attempt_number + 1));
    const HttpAnswer answer = SendHttpPost(post);

    UploadAttempt attempt;
    attempt.time = UtcText(UtcNowTicks());
    attempt.answered = answer.answered;
    attempt.status = answer.status;
    attempt.error = answer.error;
    attempt.timed_out = answer.timed_out;
    attempt.bytes = sent_bytes;
    attempt.gzip = job->settings->gzip;
    attempt.minidump_only = minidump_only;
    if (answer.answered && answer.status >= 300 && answer.status <= 399) attempt.location = LocationSchemeAndHost(answer.location);
    job->record.attempts.push_back(attempt);
    job->record.next_attempt_ticks = 0;

    if (answer.body_failed) {
      ReporterLog(L"The body of the report [%ls] could not be made again as declared (%lu).\n", job->name.c_str(), answer.error);
      return finish(UploadResult::kRetryLater, "the report's files changed while it was sent");
    }
    const AnswerVerdict verdict = JudgeAnswer(answer);
    const bool html = answer.answered && answer.status >= 200 && answer.status <= 299 && IsHtmlAnswer(answer);
    if (answer.answered) {
      ReporterLog(L"The crash server answered %lu%ls: %hs.\n", answer.status, html ? L" with an HTML page" : L"",
                  VerdictName(verdict));
    } else {
      ReporterLog(L"The upload failed (%lu%ls).\n", answer.error, answer.timed_out ? L", timed out" : L"");
    }
    switch (verdict) {
      case AnswerVerdict::kDelivered: {
        const AnswerId id = ReportIdFromAnswer(answer.body);
        job->record.server_report_id = id.id;
        return finish(UploadResult::kDelivered,
                      id.understood ? "the crash server took it as " + id.id
                                    : "the crash server took it, with no id: answer not understood: " +
                                          CleanedAnswerText(answer.body));
      }
      case AnswerVerdict::kDiscarded:
        return finish(UploadResult::kRejected, "the crash server discarded it: " + AnswerFirstLine(answer.body));
      case AnswerVerdict::kMoved: {
        // Never followed, never given up: the studio moves its endpoint, a later start sends it there.
        const std::string location = job->record.attempts.back().location;
        job->record.next_attempt_ticks = UtcNowTicks() + kMovedRetryS * kTicksPerSecond;
        return finish(UploadResult::kRetryLater,
                      "the crash server answered " + std::to_string(answer.status) + ", moved " +
                          (location.empty() ? std::string("with no usable Location") : "to " + location) +
                          "; not followed");
      }
      case AnswerVerdict::kTooLarge: {
        if (shrunk_once || minidump_only) {
          return finish(UploadResult::kRejected, "the crash server found even the minidump alone too large");
        }
        UploadResult result = UploadResult::kRetryLater;
        if (!shrink(&result)) return result;
        continue;
      }
      case AnswerVerdict::kRefused: {
        const std::string why = AnswerFirstLine(answer.body);
        return finish(UploadResult::kRejected,
                      "the crash server refused it with " + std::to_string(answer.status) + (why.empty() ? "" : ": " + why));
      }
      case AnswerVerdict::kRetry: break;
    }
    // A server that answered (413, say) before it read a large body and closed: the same body would
    // meet the same end until the deadline.
    if (!minidump_only && sent_bytes > kEarlyCloseShrinkBytes && ClosedEarly(answer)) {
      ReporterLog(L"The connection closed under a body of %llu bytes; sending the minidump alone next.\n",
                  static_cast<unsigned long long>(sent_bytes));
      UploadResult result = UploadResult::kRetryLater;
      if (!shrink(&result)) return result;
      continue;
    }

    const uint64_t wait_s = SecondsBeforeNextAttempt(answer, attempt_number + 1);
    job->record.next_attempt_ticks = UtcNowTicks() + wait_s * kTicksPerSecond;
    const ULONGLONG after_wait = GetTickCount64() + wait_s * 1000;
    if (after_wait >= job->deadline_tick) {
      return finish(UploadResult::kRetryLater,
                    answer.answered ? "the crash server still answered " + std::to_string(answer.status) +
                                          (html ? " with an HTML page" : "") + " at the deadline"
                                    : "the upload still failed with error " + std::to_string(answer.error) + " at the deadline");
    }
    if (!SaveRecord(job)) return UploadResult::kRetryLater;
    Sleep(static_cast<DWORD>(wait_s * 1000));
    // A cut attempt let its streamed body's files go: the next one makes its body again.
    if (answer.timed_out && body.source) {
      post = HttpPost();
      body = UploadBody();
      build = MakeBody(job, minidump_only, &body, &lacks_dump);
      if (lacks_dump) return dump_gone();
      if (build.outcome != BodyOutcome::kBuilt) {
        return finish(UploadResult::kRetryLater,
                      build.reason.empty() ? "the report's body could not be made again after a cut attempt" : build.reason);
      }
    }
  }
}

}  // namespace

// SendReport, whose memory ran out anywhere on the way: that job ends as retry_later, never the reporter.
void SendCaught(DeliveryJob* job) {
  try {
    SendReport(job);
  } catch (const std::bad_alloc&) {
    ReporterLog(L"Memory ran out while the report [%ls] was sent.\n", job->name.c_str());
    try {
      RecordOutcome(job, UploadResult::kRetryLater, "memory ran out while it was sent");
    } catch (const std::bad_alloc&) {
      ReporterLog(L"The report [%ls] stays where it lies: memory ran out again.\n", job->name.c_str());
    }
  }
}
