// One attempt's body: a report's form (form_parts.h) as multipart/form-data, its files read through
// their held handles in pieces and, with gzip, compressed in pieces. Its plain size is known from the
// files' sizes before anything is read, and only the body as sent is ever held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "delivery/form_parts.h"

struct UploadBody {
  std::shared_ptr<const std::string> bytes;  // as sent
  std::wstring headers;                      // Content-Type, and Content-Encoding with gzip
  uint64_t plain_size = 0;
};

enum class BodyOutcome {
  kBuilt,
  kTooLarge,  // the plain size is beyond the limit; nothing was read
  kFailed,    // a file could not be read whole, zlib failed, or memory ran out (`reason`)
};

struct BodyBuild {
  BodyOutcome outcome = BodyOutcome::kFailed;
  uint64_t plain_size = 0;  // known before anything is read
  std::string reason;
};

// The plain size of `form` as a body with a boundary of `boundary_length` characters.
uint64_t PlainBodySize(const ReportForm& form, size_t boundary_length);

// Builds the body of `form` (its files read from the start) when its plain size is at most
// `max_plain`. `random_hex` makes the boundary; one met in a part is lengthened and the body made
// again. Never throws: an allocation failure is kFailed with its reason.
BodyBuild BuildUploadBody(ReportForm* form, bool gzip, uint64_t max_plain, const std::string& random_hex,
                          UploadBody* body);
