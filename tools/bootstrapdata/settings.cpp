// settings: the crash reporter's "bootstrappercrashhandler.ini" for a build, written from named
// options and read back by the reporter's own reader before it replaces anything; and its show,
// the file as the reporter reads it.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "server_preset.h"
#include "tool_support.h"
#include "upload_settings.h"

namespace {

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

struct SettingsOptions {
  std::wstring url;
  std::wstring server;
  Fields fields;
  std::vector<std::pair<const wchar_t*, std::wstring>> counts;  // [upload] key, value as given
  std::wstring out = kUploadSettingsName;
};

// What the reporter's reader, as the profile API, would read back otherwise: a name is printable ASCII without "=", and begins
// with no ";" or "["; a value holds no control character and no blank at either end.
bool CheckField(const std::wstring& name, const std::wstring& value) {
  if (name.empty() || name[0] == L';' || name[0] == L'[' || name.front() == L' ' || name.back() == L' ') {
    PrintError("settings: the field name \"%hs\" is empty or begins with ; [ or a blank\n", Utf8(name).c_str());
    return false;
  }
  for (const wchar_t c : name) {
    if (c < 0x21 || c > 0x7E || c == L'=') {
      PrintError("settings: the field name \"%hs\" holds a character other than printable ASCII (no = or blank)\n",
                 Utf8(name).c_str());
      return false;
    }
  }
  for (const wchar_t c : value) {
    if (c < 0x20 || c == 0x7F) {
      PrintError("settings: the value of field %hs holds a control character\n", Utf8(name).c_str());
      return false;
    }
  }
  if (!value.empty() && (value.front() == L' ' || value.back() == L' ' || value.front() == L'"')) {
    PrintError("settings: the value of field %hs begins or ends with a blank or begins with a quote, which the "
               "reporter would not read back\n", Utf8(name).c_str());
    return false;
  }
  return true;
}

// The file's text: UTF-16LE with its byte order mark, which the reporter reads, and so does the
// profile API on every Windows.
std::string SettingsText(const SettingsOptions& options) {
  std::wstring text = L"\uFEFF; bootstrappercrashhandler.ini, written by bootstrapdata settings for this build.\r\n"
                      L"[upload]\r\nurl=" + options.url + L"\r\n";
  if (!options.server.empty()) text += L"server=" + options.server + L"\r\n";
  for (const auto& count : options.counts) text += std::wstring(count.first) + L"=" + count.second + L"\r\n";
  text += L"[fields]\r\n";
  for (const auto& field : options.fields) text += field.first + L"=" + field.second + L"\r\n";
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string FieldList(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The written file as the reporter reads it must say what was asked.
bool ReadsBackAsGiven(const std::wstring& temporary, const SettingsOptions& options, ServerKind server) {
  const UploadSettings read = ReadUploadSettings(temporary);
  for (const std::wstring& note : read.notes) PrintError("settings: %hs\n", Utf8(note).c_str());
  if (!read.notes.empty()) return false;
  if (read.url != options.url || read.server != server || read.fields != options.fields) {
    PrintError("settings: the reporter would not read the file back as given; nothing was changed\n");
    return false;
  }
  return true;
}

const wchar_t* const kCountKeys[][2] = {{L"--timeout-s", L"timeout_s"}, {L"--deadline-s", L"deadline_s"},
                                        {L"--max-bytes", L"max_bytes"}, {L"--gzip", L"gzip"},
                                        {L"--resend", L"resend"}};

void PrintSettingsText(const std::wstring& path, const UploadSettings& s, const UploadUrl& url,
                       const std::vector<std::string>& missing, const char* sends) {
  Print("file: %hs\n", Utf8(path).c_str());
  Print("found: %hs\n", s.file_found ? "yes" : "no");
  Print("url: %hs\n", QuotedText(Utf8(s.url)).c_str());
  Print("url_in_log: %hs\n", Utf8(UrlForLog(s.url)).c_str());
  if (!s.url.empty() && !url.allowed) Print("url_refused: %hs\n", Utf8(url.refusal).c_str());
  Print("server: %hs\n", Utf8(PresetOf(s.server).name).c_str());
  Print("timeout_s: %u\n", s.timeout_s);
  Print("deadline_s: %u\n", s.deadline_s);
  Print("max_bytes: %llu\n", static_cast<unsigned long long>(s.max_bytes));
  Print("gzip: %u\n", s.gzip ? 1u : 0u);
  Print("resend: %u\n", s.resend ? 1u : 0u);
  for (const auto& field : s.fields) {
    Print("field: %hs=%hs\n", Utf8(field.first).c_str(), QuotedText(Utf8(field.second)).c_str());
  }
  if (!missing.empty()) Print("missing_fields: %hs\n", FieldList(missing).c_str());
  for (const std::wstring& note : s.notes) Print("note: %hs\n", Utf8(note).c_str());
  Print("sends: %hs\n", sends);
}

// A JSON string of UTF-8 text, its characters kept (JsonText gives a record's bytes, one by one).
std::string JsonString(const std::wstring& text) {
  std::string out = "\"";
  for (const char c : Utf8(text)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void PrintSettingsJson(const std::wstring& path, const UploadSettings& s, const UploadUrl& url,
                       const std::vector<std::string>& missing, bool sends, const char* why) {
  std::string text = "{\"file\":" + JsonString(path);
  text += std::string(",\"found\":") + (s.file_found ? "true" : "false");
  text += ",\"url\":" + JsonString(s.url);
  text += ",\"url_in_log\":" + JsonString(UrlForLog(s.url));
  text += ",\"url_refused\":" + (s.url.empty() || url.allowed ? std::string("null") : JsonString(url.refusal));
  text += ",\"server\":" + JsonString(PresetOf(s.server).name);
  text += ",\"timeout_s\":" + std::to_string(s.timeout_s) + ",\"deadline_s\":" + std::to_string(s.deadline_s);
  text += ",\"max_bytes\":" + std::to_string(s.max_bytes);
  text += std::string(",\"gzip\":") + (s.gzip ? "true" : "false") + ",\"resend\":" + (s.resend ? "true" : "false");
  text += ",\"fields\":{";
  for (size_t i = 0; i < s.fields.size(); ++i) {
    text += (i != 0 ? "," : "") + JsonString(s.fields[i].first) + ":" + JsonString(s.fields[i].second);
  }
  text += "},\"missing_fields\":[";
  for (size_t i = 0; i < missing.size(); ++i) text += (i != 0 ? "," : "") + JsonText(missing[i]);
  text += "],\"notes\":[";
  for (size_t i = 0; i < s.notes.size(); ++i) text += (i != 0 ? "," : "") + JsonString(s.notes[i]);
  text += std::string("],\"sends\":") + (sends ? "true" : "false") + ",\"reason\":" +
          (sends ? std::string("null") : JsonText(why)) + "}\n";
  Print("%hs", text.c_str());
}

}  // namespace

void PrintSettingsUsage() {
  Print(
      "Usage: bootstrapdata settings --url URL [OPTIONS]\n"
      "Writes the crash reporter's settings file for a build: where its reports go, the form of\n"
      "which server, and the fields sent with every report (the build's version, say). Nothing is\n"
      "written unless the reporter would read every value back as given; an existing file is\n"
      "replaced whole or left as it was.\n"
      "\n"
      "  --url URL             the endpoint: https://, or http:// to a loopback host\n"
      "  --server NAME         breakpad (default), sentry, socorro, bugsplat or backtrace\n"
      "  --field NAME=VALUE    a field of [fields]; repeatable, in order. A server's required\n"
      "                        fields must be given (socorro: ProductName; bugsplat: database,\n"
      "                        product, version)\n"
      "  --timeout-s N         one attempt, connection to answer (default 30)\n"
      "  --deadline-s N        all attempts of one delivery pass (default 120)\n"
      "  --max-bytes N         the body as sent (default 20971520)\n"
      "  --gzip 0|1            the body gzip-compressed (default 1)\n"
      "  --resend 0|1          1: every start sends the reports earlier runs left unsent (default 0)\n"
      "  --out FILE            the file written (default: bootstrappercrashhandler.ini)\n"
      "\n"
      "bootstrapdata show FILE.ini prints such a file as the reporter reads it.\n"
      "\n"
      "Exit codes: 0 written, 1 a value refused or the file not written, 2 usage error.\n");
}

int RunSettings(int argc, wchar_t** argv) {
  SettingsOptions options;
  bool url_given = false;
  bool out_given = false;
  for (int i = 0; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--help") {
      PrintSettingsUsage();
      return kExitAccepted;
    }
    const wchar_t* count_key = nullptr;
    for (const auto& pair : kCountKeys) {
      if (argument == pair[0]) count_key = pair[1];
    }
    const bool known = argument == L"--url" || argument == L"--server" || argument == L"--field" ||
                       argument == L"--out" || count_key != nullptr;
    if (!known) {
      PrintError("settings: unknown %hs %hs (see bootstrapdata settings --help)\n",
                 argument.rfind(L"--", 0) == 0 ? "option" : "argument", Utf8(argument).c_str());
      return kExitUsage;
    }
    if (i + 1 == argc) {
      PrintError("settings: %hs needs a value (see bootstrapdata settings --help)\n", Utf8(argument).c_str());
      return kExitUsage;
    }
    const std::wstring value = argv[++i];
    bool twice = false;
    if (argument == L"--field") {
      const size_t equals = value.find(L'=');
      if (equals == std::wstring::npos) {
        PrintError("settings: --field %hs is not NAME=VALUE\n", Utf8(value).c_str());
        return kExitUsage;
      }
      const std::wstring name = value.substr(0, equals);
      for (const auto& field : options.fields) twice = twice || field.first == name;
      if (!twice) options.fields.emplace_back(name, value.substr(equals + 1));
    } else if (count_key != nullptr) {
      for (const auto& count : options.counts) twice = twice || count.first == count_key;
      options.counts.emplace_back(count_key, value);
    } else if (argument == L"--url") {
      twice = url_given;
      url_given = true;
      options.url = value;
    } else if (argument == L"--out") {
      twice = out_given;
      out_given = true;
      options.out = value;
    } else {
      twice = !options.server.empty();
      options.server = value;
    }
    if (twice) {
      PrintError("settings: %hs %hs is given twice\n", Utf8(argument).c_str(), Utf8(value).c_str());
      return kExitUsage;
    }
  }
  if (!url_given) {
    PrintError("settings: --url is needed (see bootstrapdata settings --help)\n");
    return kExitUsage;
  }

  const UploadUrl url = CheckUploadUrl(options.url);
  if (!url.allowed) {
    PrintError("settings: the reporter refuses the URL %hs: %hs\n", Utf8(UrlForLog(options.url)).c_str(),
               Utf8(url.refusal).c_str());
    return kExitRefused;
  }
  ServerKind server = ServerKind::kBreakpad;
  if (!options.server.empty() && !ParseServerKind(options.server, &server)) {
    PrintError("settings: --server %hs is none of breakpad, sentry, socorro, bugsplat, backtrace\n",
               Utf8(options.server).c_str());
    return kExitRefused;
  }
  for (const auto& field : options.fields) {
    if (!CheckField(field.first, field.second)) return kExitRefused;
  }
  const std::vector<std::string> missing = MissingRequiredFields(server, options.fields);
  if (!missing.empty()) {
    PrintError("settings: server=%hs refuses a report without the fields %hs (give --field NAME=VALUE)\n",
               Utf8(PresetOf(server).name).c_str(), FieldList(missing).c_str());
    return kExitRefused;
  }
  const bool written = WriteWhole("settings", options.out, SettingsText(options), [&](const std::wstring& temporary) {
    return ReadsBackAsGiven(temporary, options, server);
  });
  return written ? kExitAccepted : kExitRefused;
}

int ShowSettings(const std::wstring& path, bool json) {
  // The name as given resolved once: the path shown is the one read.
  const std::wstring full = FullPath(path);
  const UploadSettings settings = ReadUploadSettings(full);
  const UploadUrl url = CheckUploadUrl(settings.url);
  const std::vector<std::string> missing = MissingRequiredFields(settings.server, settings.fields);
  const char* why = !settings.file_found ? "the file is not there"
                    : settings.url.empty() ? "it names no [upload] url"
                    : !url.allowed         ? "the reporter refuses its url"
                    : !missing.empty()     ? "its server's required fields are missing"
                                           : nullptr;
  if (json) {
    PrintSettingsJson(full, settings, url, missing, why == nullptr, why);
  } else {
    const std::string sends = why == nullptr ? "yes" : std::string("no: ") + why;
    PrintSettingsText(full, settings, url, missing, sends.c_str());
  }
  return why == nullptr ? kExitAccepted : kExitRefused;
}
