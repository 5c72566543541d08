#include "stages/stage_handoff.h"

#include <cstdio>
#include <cstring>

#include "log/reporter_log.h"

namespace {

std::string Escape(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string Hex(const void* bytes, size_t size) {
  std::string out;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(bytes)[i]);
    out += digits;
  }
  return out;
}

bool FromHex(const std::string& text, void* bytes, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i * 2, "%2x", &value) != 1) return false;
    static_cast<unsigned char*>(bytes)[i] = static_cast<unsigned char>(value);
  }
  return true;
}

uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

constexpr StageWork kWorks[] = {StageWork::kNewReport, StageWork::kLeftCrash, StageWork::kOldReports};

}  // namespace

const char* StageWorkName(StageWork work) {
  switch (work) {
    case StageWork::kNewReport: return "new_report";
    case StageWork::kLeftCrash: return "left_crash";
    case StageWork::kOldReports: return "old_reports";
  }
  return "";
}

std::string EncodeHandOff(const StageHandOff& handoff) {
  const CrashReport& report = handoff.report;
  std::string text;
  auto put = [&](const char* key, const std::string& value) { text += std::string(key) + "=" + Escape(value) + "\n"; };
  auto number = [&](const char* key, uint64_t value) { put(key, std::to_string(value)); };
  put("work", StageWorkName(handoff.work));
  put("host_command_line", ToUtf8(handoff.host_command_line));
  number("old_reports_started", handoff.old_reports_started);
  number("first_stage", handoff.first_stage);
  number("report_folder", handoff.report_folder);
  number("collected_event", handoff.collected_event);
  put("folder", ToUtf8(report.folder));
  put("intended_folder", ToUtf8(report.intended_folder));
  number("fallback", report.fallback);
  put("report_id", report.report_id);
  put("host_image_path", ToUtf8(report.host_image_path));
  number("handed_over", report.handed_over);
  number("host_exit_code", report.host_exit_code);
  number("exception.info_read", report.exception.info_read);
  put("exception.info", Hex(&report.exception.info, sizeof report.exception.info));
  number("exception.record_read", report.exception.record_read);
  number("exception.code", report.exception.code);
  number("exception.flags", report.exception.flags);
  number("exception.address", report.exception.address);
  put("exception.problem", report.exception.problem);
  put("dump_name", ToUtf8(report.dump_name));
  number("dump.written", report.dump.written);
  number("dump.flags", report.dump.flags);
  number("dump.error", report.dump.error);
  number("dump.with_exception", report.dump.with_exception);
  number("dump.size", report.dump.size);
  for (const std::string& note : report.notes) put("note", note);
  return text;
}

bool DecodeHandOff(const std::string& text, StageHandOff* handoff) {
  CrashReport& report = handoff->report;
  bool work_known = false;
  bool command_line_known = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = Unescape(line.substr(equals + 1));
    if (key == "work") {
      for (const StageWork work : kWorks) {
        if (value == StageWorkName(work)) {
          handoff->work = work;
          work_known = true;
        }
      }
    } else if (key == "host_command_line") {
      handoff->host_command_line = FromUtf8(value);
      command_line_known = !value.empty();
    } else if (key == "old_reports_started") {
      handoff->old_reports_started = Number(value) != 0;
    } else if (key == "first_stage") {
      handoff->first_stage = Number(value);
    } else if (key == "report_folder") {
      handoff->report_folder = Number(value);
    } else if (key == "collected_event") {
      handoff->collected_event = Number(value);
    } else if (key == "folder") {
      report.folder = FromUtf8(value);
    } else if (key == "intended_folder") {
      report.intended_folder = FromUtf8(value);
    } else if (key == "fallback") {
      report.fallback = Number(value) != 0;
    } else if (key == "report_id") {
      report.report_id = value;
    } else if (key == "host_image_path") {
      report.host_image_path = FromUtf8(value);
    } else if (key == "handed_over") {
      report.handed_over = Number(value) != 0;
    } else if (key == "host_exit_code") {
      report.host_exit_code = static_cast<DWORD>(Number(value));
    } else if (key == "exception.info_read") {
      report.exception.info_read = Number(value) != 0;
    } else if (key == "exception.info") {
      if (!FromHex(value, &report.exception.info, sizeof report.exception.info)) {
        std::memset(&report.exception.info, 0, sizeof report.exception.info);
      }
    } else if (key == "exception.record_read") {
      report.exception.record_read = Number(value) != 0;
    } else if (key == "exception.code") {
      report.exception.code = static_cast<DWORD>(Number(value));
    } else if (key == "exception.flags") {
      report.exception.flags = static_cast<DWORD>(Number(value));
    } else if (key == "exception.address") {
      report.exception.address = Number(value);
    } else if (key == "exception.problem") {
      report.exception.problem = value;
    } else if (key == "dump_name") {
      report.dump_name = FromUtf8(value);
    } else if (key == "dump.written") {
      report.dump.written = Number(value) != 0;
    } else if (key == "dump.flags") {
      report.dump.flags = static_cast<DWORD>(Number(value));
    } else if (key == "dump.error") {
      report.dump.error = static_cast<DWORD>(Number(value));
    } else if (key == "dump.with_exception") {
      report.dump.with_exception = Number(value) != 0;
    } else if (key == "dump.size") {
      report.dump.size = Number(value);
    } else if (key == "note") {
      report.notes.push_back(value);
    }
  }
  return work_known && command_line_known;
}
