// The manifest's "upload" member: whether a report is to be sent, every attempt, and the outcome.
//
//   "upload": {
//     "decision": "send" | "no_consent" | "sampled_out" | "no_settings" | "url_refused" | "fulldump" |
//                 "not_in_report_folder" | "dump_missing" | "player_declined",
//     "build_kind": "development", "throttle": "1.000000", "draw": "0.417022",
//     "attempts": [{"time": "2024-01-05T07:08:12.120Z", "status": 500, "bytes": 20431, "gzip": true,
//                   "minidump_only": false}, {"time": ..., "error": 12029, "bytes": 0, ...},
//                  {"time": ..., "status": 301, "location": "https://moved.example.com", ...}],
//     "outcome": "not_sent" | "pending" | "delivered" | "rejected" | "retry_later",
//     "reason": "...", "server_report_id": "...", "next_attempt_after": "2024-01-05T07:08:20.000Z",
//     "next_attempt_ticks": 133489...   (UTC FILETIME ticks of next_attempt_after)
//     "dialog_shown": true, "player_answer": "send" | "dont_send" | "closed" | "no_answer" | "not_shown",
//     "player_comment": "..."            (only where the crash dialog was asked for)
//     "fields_left_out": [{"name": "database", "reason": "..."}], "fields_left_out_count": 1
//                                        (only when the last body made left fields out)
//   }
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json_reader.h"

struct UploadAttempt {
  std::string time;        // UTC, ISO 8601 with milliseconds
  bool answered = false;
  uint32_t status = 0;     // when answered
  uint32_t error = 0;      // when not answered: the WinHTTP or Windows error
  bool timed_out = false;
  uint64_t bytes = 0;      // the body as sent
  bool gzip = false;
  bool minidump_only = false;
  std::string location;    // a redirect's: the Location's scheme and host only
};

// What the player answered in the crash dialog of a debug build (absent when no dialog was asked for).
struct PlayerAnswer {
  bool dialog_shown = false;
  std::string answer;   // "send", "dont_send", "closed", "no_answer", "not_shown"; empty: no dialog
  std::string comment;  // UTF-8, what the player was doing
};

struct UploadRecord {
  bool present = false;  // the manifest had an "upload" member
  std::string decision;
  std::string build_kind;
  std::string throttle;  // as the host gave it, six decimals
  std::string draw;      // the sampling draw, six decimals
  std::vector<UploadAttempt> attempts;
  std::string outcome;
  std::string reason;
  std::string server_report_id;
  uint64_t next_attempt_ticks = 0;  // 0: at once
  PlayerAnswer player;
  // The form's fields that the last body made left out, name and why; the first kMaxNamedFields of
  // them by name (cut to kMaxNamedFieldBytes), all of them in the count.
  std::vector<std::pair<std::string, std::string>> fields_left_out;
  uint64_t fields_left_out_count = 0;
};

// So many left-out fields are named in a record, each name cut to so many bytes: the record stays
// small whatever the data file holds.
constexpr size_t kMaxNamedFields = 32;
constexpr size_t kMaxNamedFieldBytes = 64;

// Sets the record's left-out fields to `left_out` (name and why), within the bounds above.
void SetFieldsLeftOut(const std::vector<std::pair<std::string, std::string>>& left_out, UploadRecord* record);

// The record read from a manifest's root object (absent members stay empty).
UploadRecord ReadUploadRecord(const JsonValue& manifest);

// Puts `record` into the manifest as its "upload" member (replacing one already there).
void PutUploadRecord(const UploadRecord& record, JsonValue* manifest);

// `ticks` (UTC FILETIME) as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcText(uint64_t ticks);

// The current UTC time as FILETIME ticks.
uint64_t UtcNowTicks();
