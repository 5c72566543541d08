// show: every field of a record and the launcher's verdict on it, as text or as one JSON object.
#include <cinttypes>
#include <cwchar>
#include <string>
#include <vector>

#include "bootstrap_record.h"
#include "commands.h"
#include "tool_support.h"

namespace {

// What the loader makes of one file, found by the loader's own code.
struct Verdict {
  BootstrapData record = {};
  bool accepted = false;
  bool record_read = false;  // the loader copied the file's first 159 bytes
  DWORD error = 0;           // the Windows error the launcher records on a refusal
  std::string reason;        // why the launcher refuses the file, empty when it accepts it
  std::string loader_log;    // the lines the loader writes into "bootstrapper.log"
  std::vector<std::string> notes;  // accepted, but worth knowing
};

Verdict Judge(const std::wstring& path) {
  Verdict verdict;
  LoaderLines lines;
  verdict.accepted = ReadBootstrapData(path.c_str(), verdict.record, verdict.error);
  verdict.loader_log = lines.Take();
  // The loader's record check is the one refusal that logs no line of its own.
  verdict.record_read =
      verdict.accepted || (verdict.error == kInvalidConfigurationError && verdict.loader_log.empty());
  if (verdict.record_read) {
    if (!verdict.accepted) verdict.reason = BootstrapDataRefusal(verdict.record);
  } else if (verdict.error == kShortConfigurationError) {
    verdict.reason = "the file holds fewer than 159 bytes";
  } else {
    verdict.reason = "the file cannot be opened or read";
  }
  if (!verdict.record_read) return verdict;

  const BootstrapData& r = verdict.record;
  if (r.game_digest_count > kDigestSlots) {
    verdict.notes.push_back("game_digest_count is above 2: only the two slots count");
  }
  if (r.driver_digest_count > kDigestSlots) {
    verdict.notes.push_back("driver_digest_count is above 2: only the two slots count");
  }
  if (!FieldEnds(r.project, kTextField)) {
    verdict.notes.push_back("project has no NUL within its 16 bytes: the launcher reads its 16 bytes and nothing after");
  }
  if (!FieldEnds(r.first_party_project, kTextField)) {
    verdict.notes.push_back(
        "first_party_project has no NUL within its 16 bytes: the launcher reads its 16 bytes and nothing after");
  }
  if (r.first_party_platform < 0 || r.first_party_platform > 0xFF) {
    verdict.notes.push_back("first_party_platform is beyond 8 bits: the crash handler library receives its low 8 bits");
  }
  return verdict;
}

bool SlotAccepted(uint64_t count, size_t slot) { return slot < count && slot < kDigestSlots; }

void PrintText(const std::wstring& path, const Verdict& v) {
  Print("file: %hs\n", Utf8(path).c_str());
  if (v.record_read) {
    const BootstrapData& r = v.record;
    Print("size: %" PRIu64 "\n", r.size);
    Print("service_name: %hs\n", QuotedText(FieldText(r.service_name, kServiceNameField)).c_str());
    Print("game_digest_count: %" PRIu64 "\n", r.game_digest_count);
    for (size_t i = 0; i < kDigestSlots; ++i) {
      Print("game_digests[%u]: %hs %hs\n", static_cast<unsigned>(i), HexDigest(r.game_digests[i]).c_str(),
            SlotAccepted(r.game_digest_count, i) ? "accepted" : "not accepted");
    }
    Print("driver_digest_count: %" PRIu64 "\n", r.driver_digest_count);
    for (size_t i = 0; i < kDigestSlots; ++i) {
      Print("driver_digests[%u]: %hs %hs\n", static_cast<unsigned>(i), HexDigest(r.driver_digests[i]).c_str(),
            SlotAccepted(r.driver_digest_count, i) ? "accepted" : "not accepted");
    }
    Print("project: %hs\n", QuotedText(FieldText(r.project, kTextField)).c_str());
    Print("first_party_project: %hs\n", QuotedText(FieldText(r.first_party_project, kTextField)).c_str());
    Print("first_party_platform: %d %hs\n", static_cast<int>(r.first_party_platform),
          FirstPartyName(r.first_party_platform));
    Print("engine_build: %u %hs\n", static_cast<unsigned>(r.engine_build), EngineBuildName(r.engine_build));
    Print("reserved: %02X %02X %02X\n", r.reserved[0], r.reserved[1], r.reserved[2]);
    for (const std::string& note : v.notes) Print("note: %hs\n", note.c_str());
  }
  if (v.accepted) {
    Print("accepted: yes\n");
    return;
  }
  Print("accepted: no\n");
  Print("reason: %hs\n", v.reason.c_str());
  Print("windows_error: %lu\n", static_cast<unsigned long>(v.error));
  size_t start = 0;
  while (start < v.loader_log.size()) {
    size_t end = v.loader_log.find('\n', start);
    if (end == std::string::npos) end = v.loader_log.size();
    Print("loader_log: %hs\n", v.loader_log.substr(start, end - start).c_str());
    start = end + 1;
  }
}

std::string JsonDigests(const uint8_t (&digests)[kDigestSlots][kDigestSize], uint64_t count) {
  std::string text = "[";
  for (size_t i = 0; i < kDigestSlots; ++i) {
    if (i != 0) text += ",";
    text += "{\"hex\":\"" + HexDigest(digests[i]) + "\",\"accepted\":" +
            (SlotAccepted(count, i) ? "true" : "false") + "}";
  }
  return text + "]";
}

void PrintJson(const std::wstring& path, const Verdict& v) {
  std::string text = "{\"file\":" + JsonText(Utf8(path));
  text += std::string(",\"accepted\":") + (v.accepted ? "true" : "false");
  text += ",\"reason\":" + (v.accepted ? std::string("null") : JsonText(v.reason));
  text += ",\"windows_error\":" + std::to_string(v.error);
  text += ",\"loader_log\":[";
  for (size_t start = 0, n = 0; start < v.loader_log.size(); ++n) {
    size_t end = v.loader_log.find('\n', start);
    if (end == std::string::npos) end = v.loader_log.size();
    if (n != 0) text += ",";
    text += JsonText(v.loader_log.substr(start, end - start));
    start = end + 1;
  }
  text += "],\"record\":";
  if (!v.record_read) {
    text += "null";
  } else {
    const BootstrapData& r = v.record;
    text += "{\"size\":" + std::to_string(r.size);
    text += ",\"service_name\":" + JsonText(FieldText(r.service_name, kServiceNameField));
    text += ",\"game_digest_count\":" + std::to_string(r.game_digest_count);
    text += ",\"game_digests\":" + JsonDigests(r.game_digests, r.game_digest_count);
    text += ",\"driver_digest_count\":" + std::to_string(r.driver_digest_count);
    text += ",\"driver_digests\":" + JsonDigests(r.driver_digests, r.driver_digest_count);
    text += ",\"project\":" + JsonText(FieldText(r.project, kTextField));
    text += ",\"first_party_project\":" + JsonText(FieldText(r.first_party_project, kTextField));
    text += ",\"first_party_platform\":" + std::to_string(r.first_party_platform);
    text += ",\"first_party_platform_name\":" + JsonText(FirstPartyName(r.first_party_platform));
    text += ",\"engine_build\":" + std::to_string(r.engine_build);
    text += ",\"engine_build_name\":" + JsonText(EngineBuildName(r.engine_build));
    char reserved[8];
    snprintf(reserved, sizeof reserved, "%02X%02X%02X", r.reserved[0], r.reserved[1], r.reserved[2]);
    text += std::string(",\"reserved\":\"") + reserved + "\"}";
  }
  text += ",\"notes\":[";
  for (size_t i = 0; i < v.notes.size(); ++i) text += (i != 0 ? "," : "") + JsonText(v.notes[i]);
  text += "]}\n";
  Print("%hs", text.c_str());
}

}  // namespace

void PrintShowUsage() {
  Print(
      "Usage: bootstrapdata show [FILE] [--json]\n"
      "Prints every field of a launcher configuration record (default: bootstrap.data.bin) and\n"
      "whether the launcher accepts it, by the launcher's own checks, with the Windows error the\n"
      "launcher records when it refuses the file and the lines it logs. A FILE named *.ini is the\n"
      "crash reporter's settings file, printed as the reporter reads it, and whether it sends.\n"
      "\n"
      "  --json   print the same as one JSON object\n"
      "\n"
      "Exit codes: 0 accepted (a settings file: it sends), 1 refused, 2 usage error.\n");
}

int RunShow(int argc, wchar_t** argv) {
  std::wstring path;
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--help") {
      PrintShowUsage();
      return kExitAccepted;
    } else if (argument == L"--json") {
      json = true;
    } else if (argument.rfind(L"--", 0) == 0) {
      PrintError("show: unknown option %hs (see bootstrapdata show --help)\n", Utf8(argument).c_str());
      return kExitUsage;
    } else if (!path.empty()) {
      PrintError("show: one file at most (see bootstrapdata show --help)\n");
      return kExitUsage;
    } else {
      path = argument;
    }
  }
  if (path.empty()) path = L"bootstrap.data.bin";
  if (path.size() > 4 && CompareStringOrdinal(path.c_str() + path.size() - 4, 4, L".ini", 4, TRUE) == CSTR_EQUAL) {
    return ShowSettings(path, json);
  }

  const Verdict verdict = Judge(path);
  if (json) {
    PrintJson(FullPath(path), verdict);
  } else {
    PrintText(FullPath(path), verdict);
  }
  return verdict.accepted ? kExitAccepted : kExitRefused;
}
