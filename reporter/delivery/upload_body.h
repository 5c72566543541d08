// One attempt's body: a report's form (form_parts.h) as multipart/form-data, its files read through
// their held handles in pieces and, with gzip, compressed in pieces. Its plain size is known from the
// files' sizes before anything is read. A body up to kHeldBodyLimit as sent is held in memory; a
// larger one is made again while it is sent (delivery/winhttp_client.h's BodySource), so that the
// reporter's memory never grows with the report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "delivery/form_parts.h"
#include "delivery/winhttp_client.h"

// The largest body (as sent) held in memory between its making and its attempts.
constexpr uint64_t kHeldBodyLimit = 4ull * 1024 * 1024;

struct UploadBody {
  std::shared_ptr<const std::string> bytes;  // as sent, when held
  std::shared_ptr<BodySource> source;        // otherwise: made again from the files on each attempt
  std::wstring headers;                      // Content-Type, and Content-Encoding with gzip
  uint64_t plain_size = 0;
  uint64_t size = 0;                         // as sent

  bool empty() const { return !bytes && !source; }
};

enum class BodyOutcome {
  kBuilt,
  kTooLarge,  // the plain size (or the compressed one) is beyond the limit; for the plain size nothing was read
  kFailed,    // a file could not be read whole, zlib failed, or memory ran out (`reason`)
};

struct BodyBuild {
  BodyOutcome outcome = BodyOutcome::kFailed;
  uint64_t plain_size = 0;  // known before anything is read
  std::string reason;
};

// The plain size of `form` as a body with a boundary of `boundary_length` characters.
uint64_t PlainBodySize(const ReportForm& form, size_t boundary_length);

// Builds the body of `form` when its plain size is at most `max_plain`: its files are read once
// from the start (to find a boundary that occurs in no part, and the size as sent), and, when the
// body is too large to hold, kept open in its source. `random_hex` makes the boundary; one met in a
// part is lengthened and the body made again. Never throws: an allocation failure is kFailed with
// its reason.
BodyBuild BuildUploadBody(ReportForm form, bool gzip, uint64_t max_plain, const std::string& random_hex,
                          UploadBody* body);
