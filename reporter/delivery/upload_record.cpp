#include "delivery/upload_record.h"

#include <cstdio>
#include <cstdlib>

#include "json/json_writer.h"
#include "report/manifest.h"
#include "log/reporter_log.h"

namespace {

constexpr char kUploadKey[] = "upload";

uint64_t Count(const JsonValue& object, const char* key) {
  const JsonValue* value = object.Find(key);
  if (value == nullptr || value->kind != JsonValue::Kind::kNumber) return 0;
  return std::strtoull(value->text.c_str(), nullptr, 10);
}

}  // namespace

UploadRecord ReadUploadRecord(const JsonValue& manifest) {
  UploadRecord record;
  const JsonValue* upload = manifest.Find(kUploadKey);
  if (upload == nullptr || upload->kind != JsonValue::Kind::kObject) return record;
  record.present = true;
  record.decision = upload->TextOf("decision");
  record.build_kind = upload->TextOf("build_kind");
  record.throttle = upload->TextOf("throttle");
  record.draw = upload->TextOf("draw");
  record.outcome = upload->TextOf("outcome");
  record.reason = upload->TextOf("reason");
  record.server_report_id = upload->TextOf("server_report_id");
  record.next_attempt_ticks = Count(*upload, "next_attempt_ticks");
  record.player.dialog_shown = upload->FlagOf("dialog_shown");
  record.player.answer = upload->TextOf("player_answer");
  record.player.comment = upload->TextOf("player_comment");
  if (const JsonValue* attempts = upload->Find("attempts")) {
    for (const JsonValue& item : attempts->items) {
      UploadAttempt attempt;
      attempt.time = item.TextOf("time");
      attempt.answered = item.Find("status") != nullptr;
      attempt.status = static_cast<uint32_t>(Count(item, "status"));
      attempt.error = static_cast<uint32_t>(Count(item, "error"));
      attempt.timed_out = item.FlagOf("timed_out");
      attempt.bytes = Count(item, "bytes");
      attempt.gzip = item.FlagOf("gzip");
      attempt.minidump_only = item.FlagOf("minidump_only");
      attempt.location = item.TextOf("location");
      record.attempts.push_back(attempt);
    }
  }
  if (const JsonValue* left_out = upload->Find("fields_left_out")) {
    for (const JsonValue& item : left_out->items) {
      if (record.fields_left_out.size() == kMaxNamedFields) break;
      record.fields_left_out.emplace_back(item.TextOf("name"), item.TextOf("reason"));
    }
    record.fields_left_out_count = Count(*upload, "fields_left_out_count");
  }
  return record;
}

void SetFieldsLeftOut(const std::vector<std::pair<std::string, std::string>>& left_out, UploadRecord* record) {
  record->fields_left_out.clear();
  for (const auto& field : left_out) {
    if (record->fields_left_out.size() == kMaxNamedFields) break;
    const bool cut = field.first.size() > kMaxNamedFieldBytes;
    record->fields_left_out.emplace_back(cut ? field.first.substr(0, kMaxNamedFieldBytes) + "..." : field.first,
                                         field.second);
  }
  record->fields_left_out_count = left_out.size();
}

void PutUploadRecord(const UploadRecord& record, JsonValue* manifest) {
  JsonValue upload = JsonObject();
  SetMember(&upload, "decision", JsonText(record.decision));
  if (!record.build_kind.empty()) SetMember(&upload, "build_kind", JsonText(record.build_kind));
  if (!record.throttle.empty()) SetMember(&upload, "throttle", JsonText(record.throttle));
  if (!record.draw.empty()) SetMember(&upload, "draw", JsonText(record.draw));
  JsonValue attempts = JsonArray();
  for (const UploadAttempt& attempt : record.attempts) {
    JsonValue item = JsonObject();
    SetMember(&item, "time", JsonText(attempt.time));
    if (attempt.answered) {
      SetMember(&item, "status", JsonNumber(std::to_string(attempt.status)));
    } else {
      SetMember(&item, "error", JsonNumber(std::to_string(attempt.error)));
      if (attempt.timed_out) SetMember(&item, "timed_out", JsonBool(true));
    }
    SetMember(&item, "bytes", JsonNumber(std::to_string(attempt.bytes)));
    SetMember(&item, "gzip", JsonBool(attempt.gzip));
    SetMember(&item, "minidump_only", JsonBool(attempt.minidump_only));
    if (!attempt.location.empty()) SetMember(&item, "location", JsonText(attempt.location));
    attempts.items.push_back(std::move(item));
  }
  SetMember(&upload, "attempts", std::move(attempts));
  SetMember(&upload, "outcome", JsonText(record.outcome));
  if (!record.reason.empty()) SetMember(&upload, "reason", JsonText(record.reason));
  if (!record.server_report_id.empty()) SetMember(&upload, "server_report_id", JsonText(record.server_report_id));
  if (record.next_attempt_ticks != 0) {
    SetMember(&upload, "next_attempt_after", JsonText(UtcText(record.next_attempt_ticks)));
    SetMember(&upload, "next_attempt_ticks", JsonNumber(std::to_string(record.next_attempt_ticks)));
  }
  if (!record.player.answer.empty()) {
    SetMember(&upload, "dialog_shown", JsonBool(record.player.dialog_shown));
    SetMember(&upload, "player_answer", JsonText(record.player.answer));
    SetMember(&upload, "player_comment", JsonText(record.player.comment));
  }
  if (record.fields_left_out_count != 0) {
    JsonValue left_out = JsonArray();
    for (const auto& field : record.fields_left_out) {
      JsonValue item = JsonObject();
      SetMember(&item, "name", JsonText(field.first));
      SetMember(&item, "reason", JsonText(field.second));
      left_out.items.push_back(std::move(item));
    }
    SetMember(&upload, "fields_left_out", std::move(left_out));
    SetMember(&upload, "fields_left_out_count", JsonNumber(std::to_string(record.fields_left_out_count)));
  }
  SetMember(manifest, kUploadKey, std::move(upload));
}

std::string UtcText(uint64_t ticks) {
  FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc = {};
  FileTimeToSystemTime(&time, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                utc.wMinute, utc.wSecond, utc.wMilliseconds);
  return text;
}

uint64_t UtcNowTicks() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

