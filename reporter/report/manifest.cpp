#define _CRT_RAND_S
#include "report/manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/reporter_log.h"

namespace {

constexpr int kManifestVersion = 1;
constexpr char kLineEnd[] = "\r\n";

// Appends members and elements with their commas, line ends and indentation.
class ManifestText {
 public:
  // `limit`: past this many bytes nothing more is kept, only that the text ran over.
  explicit ManifestText(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool over() const { return over_; }
  size_t size() const { return text_.size(); }

  void Open(const char* key, char opener) {
    Separate(key);
    Append(std::string(1, opener));
    first_.push_back(true);
  }
  void Close(char closer) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      Append(kLineEnd);
      Indent();
    }
    Append(std::string(1, closer));
  }
  void Raw(const char* key, const std::string& value) {
    Separate(key);
    Append(value);
  }
  void String(const char* key, const std::string& value) { Raw(key, JsonQuote(value)); }
  void String(const char* key, const std::wstring& value) { String(key, ToUtf8(value)); }
  void Number(const char* key, uint64_t value) { Raw(key, std::to_string(value)); }
  void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
  void Value(const char* key, const JsonValue& value) {
    switch (value.kind) {
      case JsonValue::Kind::kNull: Raw(key, "null"); break;
      case JsonValue::Kind::kBool: Bool(key, value.boolean); break;
      // A number stays as the host wrote it only when it is plainly one; anything odd goes quoted.
      case JsonValue::Kind::kNumber:
        Raw(key, IsJsonNumber(value.text) ? value.text : JsonQuote(value.text));
        break;
      case JsonValue::Kind::kString: String(key, value.text); break;
      case JsonValue::Kind::kArray:
        Open(key, '[');
        for (const JsonValue& item : value.items) Value(nullptr, item);
        Close(']');
        break;
      case JsonValue::Kind::kObject:
        Open(key, '{');
        for (const auto& member : value.members) Value(member.first.c_str(), member.second);
        Close('}');
        break;
    }
  }
  std::string Finish() { return text_ + kLineEnd; }

 private:
  void Indent() { Append(std::string(2 * first_.size(), ' ')); }
  void Separate(const char* key) {
    if (!first_.empty()) {
      if (!first_.back()) Append(",");
      first_.back() = false;
      Append(kLineEnd);
      Indent();
    }
    if (key != nullptr) Append(JsonQuote(key) + ": ");
  }
  void Append(const std::string& part) {
    if (over_) return;
    if (part.size() > limit_ - text_.size()) {
      over_ = true;
      return;
    }
    text_ += part;
  }

  const size_t limit_;
  bool over_ = false;
  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

}  // namespace

size_t CrashDataBytes(const std::string& key, const JsonValue& value, size_t cap) {
  // Written as it stands in the manifest: a member of "crash_data", two levels below the root.
  ManifestText m(cap + 1);
  m.Open(nullptr, '{');
  m.Open("crash_data", '{');
  const size_t before = m.size();
  m.Value(key.c_str(), value);
  return m.over() ? cap + 1 : m.size() - before;
}

std::string HexCode(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

std::string NewReportId() {
  unsigned char bytes[16] = {};
  for (size_t at = 0; at < sizeof bytes; at += 4) {
    unsigned int value = 0;
    // rand_s never fails with a valid pointer; the tick count only keeps two reports apart if it did.
    if (rand_s(&value) != 0) value = static_cast<unsigned int>(GetTickCount64() * 2654435761u) ^ GetCurrentProcessId();
    std::memcpy(bytes + at, &value, 4);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

std::string BuildManifest(const CrashReport& report) {
  ManifestText m;
  m.Open(nullptr, '{');
  m.Number("manifest_version", kManifestVersion);
  m.String("reporter_version", std::string(kReporterVersion));
  m.String("report_id", report.report_id);
  m.String("time_code", report.time_code);
  m.String("project", report.project);
  m.String("report_folder", report.folder);
  m.Bool("fallback", report.fallback);
  if (report.fallback) m.String("intended_folder", report.intended_folder);

  m.Open("host", '{');
  m.Number("pid", report.host_pid);
  m.String("exe_name", report.host_exe_name);
  m.String("image_path", report.host_image_path);
  m.String("engine_build", report.engine_build);
  m.Number("changelist", report.engine_changelist);
  m.String("first_party", report.first_party);
  m.String("first_party_project", report.first_party_project);
  m.Close('}');

  // A crash the host could not hand over: no dump and no exception record (its memory is gone);
  // the code it ended with stands in for the exception's.
  m.Bool("handed_over", report.handed_over);
  if (!report.handed_over) m.String("host_exit_code", HexCode(report.host_exit_code));

  m.Open("versions", '{');
  m.String("library", report.version_lib);
  m.String("app_expected", report.version_app);
  m.String("reporter", std::string(kReporterVersion));
  m.String("product", report.product_version);
  m.Close('}');

  const HostException& exception = report.exception;
  m.Open("exception", '{');
  m.Bool("read", exception.record_read);
  if (exception.record_read) {
    m.String("code", HexCode(exception.code));
    m.Number("code_value", exception.code);
    m.String("flags", HexCode(exception.flags));
    char address[32];
    std::snprintf(address, sizeof address, "0x%016llX", static_cast<unsigned long long>(exception.address));
    m.String("address", std::string(address));
  }
  if (exception.info_read) m.Number("thread_id", exception.info.ThreadId);
  m.Close('}');

  m.Open("dump", '{');
  m.Bool("requested", report.dump_requested);
  m.String("kind", std::string(report.dump_full ? "full" : "mini"));
  m.Bool("written", report.dump.written);
  if (report.dump.written) {
    m.String("file", report.dump_name);
    m.Number("size", report.dump.size);
    m.String("flags", HexCode(report.dump.flags));
    m.Bool("with_exception", report.dump.with_exception);
  } else if (report.dump_requested && report.handed_over) {
    m.Number("error", report.dump.error);
  }
  m.Close('}');

  m.Bool("crash_evidence", report.evidence_present);
  m.Bool("data_file_read", report.data_file_read);

  m.Open("files", '[');
  for (const ReportFile& file : report.files) {
    m.Open(nullptr, '{');
    m.String("zipname", file.entry.zipname);
    m.String("source", file.entry.fullpath);
    m.Bool("copied", file.copied);
    if (file.copied) {
      m.String("file", file.stored_name);
      m.Number("size", file.size);
    } else {
      m.Number("error", file.error);
      if (file.refused) {
        m.Bool("refused", true);
        m.String("refusal", file.refusal);
      }
    }
    m.String("priority", file.entry.priority);
    m.String("archive_target", file.entry.archive_target);
    m.Bool("mark_delete", file.entry.mark_delete);
    if (file.entry.mark_delete) m.Bool("source_removed", file.source_removed);
    m.Close('}');
  }
  m.Close(']');

  m.Open("crash_data", '{');
  for (const auto& key : report.crash_data) m.Value(key.first.c_str(), key.second);
  m.Close('}');

  m.Open("switches", '[');
  for (const std::wstring& name : report.switches) m.String(nullptr, name);
  m.Close(']');

  m.Open("notes", '[');
  for (const std::string& note : report.notes) m.String(nullptr, note);
  m.Close(']');
  m.Close('}');
  return m.Finish();
}
