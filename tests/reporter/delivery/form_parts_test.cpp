#include "delivery/form_parts.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstdlib>
#include <new>
#include <string>

#include "delivery/report_fixture.h"
#include "delivery/upload_body.h"
#include "delivery/upload_record.h"
#include "json/json_writer.h"
#include "safe_files.h"
#include "report/manifest_file.h"
#include "test_files.h"

// Every allocation of this program is counted while `counting` is set: the scrub's work shows as
// the bytes it allocates, with no clock in the case.
namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocated_bytes{0};
}  // namespace

void* operator new(size_t size) {
  if (counting) allocated_bytes += size;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

// One part of a form as it is sent: its name and bytes, and for a file part its file name.
struct SentPart {
  std::string name;
  std::string data;
  bool file = false;
  std::string filename;
};

// The parts of a form as name and bytes, the files read through their handles.
std::vector<SentPart> Flattened(ReportForm form) {
  std::vector<SentPart> parts;
  for (FormPart& field : form.fields) {
    SentPart part;
    part.name = std::move(field.name);
    part.data = std::move(field.data);
    parts.push_back(std::move(part));
  }
  for (FilePart& file : form.files) {
    SentPart part;
    part.name = file.name;
    part.filename = file.filename;
    part.file = true;
    part.data.resize(static_cast<size_t>(file.size));
    DWORD read = 0;
    EXPECT_TRUE(part.data.empty() || ReadFile(file.file.get(), &part.data[0], static_cast<DWORD>(file.size), &read, nullptr));
    parts.push_back(std::move(part));
  }
  return parts;
}

safefiles::Folder Held(const std::wstring& path) {
  safefiles::Folder folder;
  EXPECT_TRUE(safefiles::OpenVerifiedFolder(path, false, &folder));
  return folder;
}

std::vector<SentPart> PartsOf(const std::wstring& path, const JsonValue& manifest,
                              const std::vector<std::pair<std::wstring, std::wstring>>& fields, bool minidump_only,
                              ServerKind server = ServerKind::kBreakpad, bool sentry_event_id = false) {
  return Flattened(ReportParts(Held(path), manifest, fields, minidump_only, server, sentry_event_id));
}

TEST(UploadBodyTest, NoProfilePathGoesOutInAField) {
  EXPECT_EQ(WithoutProfilePath(L"C:\\Users\\Ada Lovelace\\AppData\\Local\\game\\x.log", L"C:\\Users\\Ada Lovelace"),
            L"%USERPROFILE%\\AppData\\Local\\game\\x.log");
  EXPECT_EQ(WithoutProfilePath(L"c:\\users\\ada lovelace\\x", L"C:\\Users\\Ada Lovelace"), L"%USERPROFILE%\\x");
  EXPECT_EQ(WithoutProfilePath(L"D:\\Users\\bob\\saves and E:\\users\\eve", L"C:\\Users\\Ada"),
            L"D:\\Users\\<user>\\saves and E:\\users\\<user>");
  EXPECT_EQ(WithoutProfilePath(L"no path here", L"C:\\Users\\Ada"), L"no path here");
}

// The scrub of a text full of "\\users\\" does work in proportion to the text, not to the text
// times its hits: what it allocates stays within a few copies of the text.
TEST(UploadBodyTest, TheProfileScrubGrowsWithTheTextAlone) {
  constexpr size_t kHits = 4096;
  std::wstring text;
  for (size_t i = 0; i < kHits; ++i) text += L"\\users\\";
  const std::wstring profile = L"C:\\Users\\Ada";
  const std::wstring expected_start = L"\\users\\<user>\\users\\<user>";
  allocated_bytes = 0;
  counting = true;
  const std::wstring scrubbed = WithoutProfilePath(text, profile);
  counting = false;
  EXPECT_EQ(scrubbed.compare(0, expected_start.size(), expected_start), 0);
  EXPECT_EQ(scrubbed.size(), kHits * (7 + 6));
  // The text and its result, each folded once and built once, with their growth: well within 16.
  const uint64_t text_bytes = text.size() * sizeof(wchar_t);
  EXPECT_LE(allocated_bytes.load(), 16 * text_bytes) << "allocated " << allocated_bytes.load() << " bytes for a text of "
                                                     << text_bytes;
}

// A key of the data file named as one of the studio's [fields] (or a field its server implies) is
// not sent: the studio's value goes, once, and the key is named as left out with the reason.
TEST(UploadBodyTest, TheStudiosFieldsWinOverTheDataFilesKeys) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  JsonValue& crash_data = const_cast<JsonValue&>(manifest.Member("crash_data"));
  SetMember(&crash_data, "sentry[release]", JsonText("planted"));
  SetMember(&crash_data, "database", JsonText("planted"));
  SetMember(&crash_data, "format", JsonText("planted"));
  SetMember(&crash_data, "gamemode", JsonText("arena"));
  const safefiles::Folder held = Held(folder);
  const ReportForm form = ReportParts(held, manifest, {{L"sentry[release]", L"1.4.2"}, {L"database", L"studio_db"}},
                                      false, ServerKind::kBugSplat);
  std::map<std::string, std::vector<std::string>> sent;
  for (const FormPart& part : form.fields) sent[part.name].push_back(part.data);
  EXPECT_EQ(sent["sentry[release]"], std::vector<std::string>{"1.4.2"});
  EXPECT_EQ(sent["database"], std::vector<std::string>{"studio_db"});
  EXPECT_EQ(sent["format"], std::vector<std::string>{"minidump"});  // BugSplat's implied field
  EXPECT_EQ(sent["gamemode"], std::vector<std::string>{"arena"});
  std::map<std::string, std::string> left_out(form.left_out.begin(), form.left_out.end());
  EXPECT_EQ(left_out.size(), 3u);
  for (const char* name : {"sentry[release]", "database", "format"}) {
    EXPECT_NE(left_out[name].find("[fields]"), std::string::npos) << name;
  }
}

// The form's text fields stay within their bound however the profile scrub lengthens the data
// file's keys: the last keys give way, each named with the reason; the studio's fields all go.
TEST(UploadBodyTest, PastTheFieldsBoundTheDataFilesLastKeysAreLeftOut) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  JsonValue& crash_data = const_cast<JsonValue&>(manifest.Member("crash_data"));
  std::string users;
  while (users.size() < 6u * 1024 * 1024) users += "\\users\\";  // about 11 MiB once scrubbed
  for (const char* name : {"first", "second", "third"}) SetMember(&crash_data, name, JsonText(users));
  const ReportForm form = ReportParts(Held(folder), manifest, {{L"prod", L"Game"}}, true);
  uint64_t bytes = 0;
  bool first = false, prod = false;
  for (const FormPart& part : form.fields) {
    bytes += part.name.size() + part.data.size();
    first = first || part.name == "first";
    prod = prod || (part.name == "prod" && part.data == "Game");
  }
  EXPECT_LE(bytes, kMaxFormFieldsBytes);
  EXPECT_TRUE(first);
  EXPECT_TRUE(prod);
  ASSERT_EQ(form.left_out.size(), 2u);
  EXPECT_EQ(form.left_out[0].first, "third");
  EXPECT_EQ(form.left_out[1].first, "second");
  EXPECT_NE(form.left_out[0].second.find("in all"), std::string::npos);
}

TEST(UploadBodyTest, TheReportGoesAsFieldsTheMinidumpAndTheListedFiles) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const std::vector<SentPart> parts = PartsOf(folder, manifest, {{L"prod", L"Game"}}, false);
  std::vector<std::string> names;
  for (const SentPart& part : parts) names.push_back(part.name + (part.file ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"gamemode", "save_folder", "user_id", "time_code", "exception_code",
                                             "exception_address", "exe_name", "build_kind", "platform",
                                             "version_library", "version_app", "prod", "report_id", "upload_file_minidump*",
                                             "game.log*"}));
  auto value = [&](const std::string& name) {
    for (const SentPart& part : parts) {
      if (part.name == name) return part.data;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("save_folder"), "C:\\Users\\<user>\\AppData\\Local\\game\\saves");
  EXPECT_EQ(value("user_id"), "1234");
  EXPECT_EQ(value("exception_code"), "0xC0000005");
  EXPECT_EQ(value("exception_address"), "0x0000000140001557");
  EXPECT_EQ(value("build_kind"), "ship");
  EXPECT_EQ(value("upload_file_minidump"), "MDMP\x01\x02\x03\x04");
  EXPECT_EQ(value("game.log"), "log text");
  for (const SentPart& part : parts) {
    if (part.name == "upload_file_minidump") {
      EXPECT_EQ(part.filename, "minidump.dmp");
    }
  }

  const std::vector<SentPart> alone = PartsOf(folder, manifest, {}, true);
  EXPECT_EQ(alone.back().name, "upload_file_minidump");
  for (const SentPart& part : alone) EXPECT_NE(part.name, "game.log");

  // A full-memory dump never goes out.
  const std::wstring full = ReportFolder(true);
  ASSERT_TRUE(ReadManifestFile(full, &manifest));
  for (const SentPart& part : PartsOf(full, manifest, {}, false)) EXPECT_NE(part.name, "upload_file_minidump");
}

// A report folder is writable by the player's other programs: a manifest planted there may name
// files outside the folder. Only plain names inside the report folder are ever read and sent.
TEST(UploadBodyTest, AManifestNamingFilesOutsideTheReportSendsNoneOfThem) {
  const std::wstring root = testfiles::FreshFolder();
  const std::wstring folder = root + L"\\20240105-070809004";
  CreateDirectoryW(folder.c_str(), nullptr);
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\secret.txt", "the player's secret"));
  ASSERT_TRUE(testfiles::WriteAll(root + L"\\secret.dmp", "MDMP the player's secret"));
  const std::string absolute = testfiles::Narrow(root + L"\\secret.txt");
  std::string escaped;
  for (const char c : absolute) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string manifest =
      "{\"time_code\": \"20240105-070809004\", \"dump\": {\"written\": true, \"kind\": \"mini\", \"file\": "
      "\"..\\\\secret.dmp\"}, \"files\": [{\"copied\": true, \"file\": \"..\\\\secret.txt\"}, {\"copied\": true, "
      "\"file\": \"" + escaped + "\"}, {\"copied\": true, \"file\": \"../secret.txt\"}]}";
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\manifest.json", manifest));
  JsonValue read;
  ASSERT_TRUE(ReadManifestFile(folder, &read));
  for (const SentPart& part : PartsOf(folder, read, {}, false)) {
    EXPECT_FALSE(part.file) << part.name;
    EXPECT_EQ(part.data.find("secret"), std::string::npos) << part.name;
  }
}

// Each server's form: the same report under the part names that server reads, and the fields it
// implies unless the settings name them.
TEST(UploadBodyTest, EachServerGetsTheReportUnderThePartNamesItReads) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const struct {
    ServerKind server;
    std::vector<std::pair<std::wstring, std::wstring>> fields;
    std::vector<std::string> tail;  // the parts after version_app
  } cases[] = {
      {ServerKind::kBreakpad, {}, {"report_id", "upload_file_minidump*", "game.log*"}},
      {ServerKind::kSentry, {}, {"report_id", "upload_file_minidump*", "game.log*"}},
      {ServerKind::kSocorro, {{L"ProductName", L"Korvalis"}}, {"ProductName", "report_id", "upload_file_minidump*", "game.log*"}},
      {ServerKind::kBacktrace, {}, {"report_id", "upload_file_minidump*", "attachment_game.log*"}},
      {ServerKind::kBugSplat, {{L"database", L"db"}},
       {"database", "format=minidump", "report_id", "upload_file_minidump*", "game.log*"}},
      {ServerKind::kBugSplat, {{L"format", L"minidump"}}, {"format=minidump", "report_id", "upload_file_minidump*", "game.log*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(PresetOf(c.server).name));
    const std::vector<SentPart> parts = PartsOf(folder, manifest, c.fields, false, c.server);
    std::vector<std::string> tail;
    bool after = false;
    for (const SentPart& part : parts) {
      if (after) tail.push_back(part.name + (part.file ? "*" : part.name == "format" ? "=" + part.data : ""));
      after = after || part.name == "version_app";
    }
    EXPECT_EQ(tail, c.tail);
    for (const SentPart& part : parts) {
      if (part.file && part.name != "upload_file_minidump") {
        EXPECT_EQ(part.filename, "game.log");
      }
    }
  }
}

TEST(UploadBodyTest, TheReportsIdGoesAsAFieldAndToSentryAsItsEventId) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  auto value = [](const std::vector<SentPart>& parts, const std::string& name) {
    for (const SentPart& part : parts) {
      if (part.name == name) return part.data;
    }
    return std::string("(none)");
  };
  const std::vector<SentPart> plain = PartsOf(folder, manifest, {}, false);
  EXPECT_EQ(value(plain, "report_id"), "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105");
  EXPECT_EQ(value(plain, "sentry[event_id]"), "(none)");
  const std::vector<SentPart> sentry = PartsOf(folder, manifest, {}, true, ServerKind::kBreakpad, true);
  EXPECT_EQ(value(sentry, "report_id"), "6fa4b09d-17a4-4f8e-9d2c-3a6e2f240105");
  EXPECT_EQ(value(sentry, "sentry[event_id]"), "6fa4b09d17a44f8e9d2c3a6e2f240105");

  const struct {
    const wchar_t* path;
    bool sentry;
  } paths[] = {
      {L"/api/42/minidump/?sentry_key=abc", true}, {L"/api/42/minidump", true},
      {L"/API/7/Minidump/", true},                  {L"/api/42/store/", false},
      {L"/api//minidump/", false},                  {L"/api/42/minidumps/", false},
      {L"/submit?x=/api/42/minidump/", false},      {L"/", false},
  };
  for (const auto& row : paths) EXPECT_EQ(IsSentryMinidumpPath(row.path), row.sentry) << testfiles::Narrow(row.path);

  // server=sentry decides it whatever the path (a relay's or a proxy's); the Breakpad form, the
  // default, keeps telling Sentry by its path; any other server named never gets it.
  const struct {
    ServerKind server;
    const wchar_t* path;
    bool event_id;
  } servers[] = {
      {ServerKind::kSentry, L"/api/42/minidump/", true},     {ServerKind::kSentry, L"/ingest/", true},
      {ServerKind::kBreakpad, L"/api/42/minidump/", true},   {ServerKind::kBreakpad, L"/submit", false},
      {ServerKind::kSocorro, L"/api/42/minidump/", false},   {ServerKind::kBacktrace, L"/api/42/minidump/", false},
      {ServerKind::kBugSplat, L"/api/42/minidump/", false},
  };
  for (const auto& row : servers) {
    EXPECT_EQ(SendsSentryEventId(row.server, row.path), row.event_id)
        << testfiles::Narrow(PresetOf(row.server).name) << " " << testfiles::Narrow(row.path);
  }
}

TEST(UploadBodyTest, ThePlayersCommentGoesUnderTheNameEachServerShows) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  UploadRecord record;
  record.decision = "send";
  record.outcome = "pending";
  record.player = {true, "send", "I jumped off the bridge \xE2\x80\x94 twice"};
  PutUploadRecord(record, &manifest);
  const struct {
    ServerKind server;
    const char* field;
  } cases[] = {
      {ServerKind::kBreakpad, "user_comment"}, {ServerKind::kSentry, "user_comment"},
      {ServerKind::kSocorro, "Comments"},      {ServerKind::kBugSplat, "userDescription"},
      {ServerKind::kBacktrace, "user_comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(PresetOf(c.server).name));
    int found = 0;
    for (const SentPart& part : PartsOf(folder, manifest, {}, false, c.server)) {
      if (part.data != record.player.comment) continue;
      EXPECT_EQ(part.name, c.field);
      ++found;
    }
    EXPECT_EQ(found, 1);
  }
  // Without an answer from a dialog there is no comment field at all.
  record.player = PlayerAnswer();
  PutUploadRecord(record, &manifest);
  for (const SentPart& part : PartsOf(folder, manifest, {}, false)) EXPECT_NE(part.name, "user_comment");
}

// The value of the field `name` among `parts`, and how many fields have that name.
std::pair<std::string, int> FieldNamed(const std::vector<SentPart>& parts, const std::string& name) {
  std::pair<std::string, int> found;
  for (const SentPart& part : parts) {
    if (part.file || part.name != name) continue;
    found.first = part.data;
    ++found.second;
  }
  return found;
}

// A digest mismatch (code 9) as the launcher's summary tells it, with the error it recorded.
constexpr char kDigestMismatchSummary[] =
    "{\"project\": \"Game\",\"platform\": \"pc\",\"changelist\": 1,\"exception_code\": 9,\"win32_error\": -2,"
    "\"first_party_platform\": 2,\"service_name\": \"drv\"}";

TEST(UploadBodyTest, WhatCrashedGoesUnderTheFieldsEachServerShows) {
  const std::wstring folder = RaisedFailureReportFolder(9, kDigestMismatchSummary);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const struct {
    ServerKind server;
    const char* version;
    const char* failure;
    const char* failure_value;
    const char* win32_error;  // null: inside the failure's field
  } cases[] = {
      {ServerKind::kBreakpad, "ver", "failure", "DigestMismatch", "win32_error"},
      {ServerKind::kSentry, "sentry[release]", "sentry[tags][failure]", "DigestMismatch", "sentry[tags][win32_error]"},
      {ServerKind::kSocorro, "Version", "LauncherFailure", "DigestMismatch", "Win32Error"},
      {ServerKind::kBugSplat, "version", "notes",
       "DigestMismatch: the game or the driver's program is not the one shipped (digest mismatch) (win32_error -2)",
       nullptr},
      {ServerKind::kBacktrace, "version", "failure", "DigestMismatch", "win32_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(PresetOf(c.server).name));
    const std::vector<SentPart> parts = PartsOf(folder, manifest, {}, false, c.server);
    EXPECT_EQ(FieldNamed(parts, c.version), std::make_pair(std::string("2.3.4"), 1));
    EXPECT_EQ(FieldNamed(parts, c.failure), std::make_pair(std::string(c.failure_value), 1));
    if (c.win32_error != nullptr) EXPECT_EQ(FieldNamed(parts, c.win32_error), std::make_pair(std::string("-2"), 1));
  }
  // A field the settings name stays theirs, once.
  const std::vector<SentPart> own = PartsOf(folder, manifest, {{L"Version", L"1.0-studio"}}, false, ServerKind::kSocorro);
  EXPECT_EQ(FieldNamed(own, "Version"), std::make_pair(std::string("1.0-studio"), 1));
}

TEST(UploadBodyTest, ARealCrashHasNoFailureNameAndASummaryWithoutAPlainErrorSendsNone) {
  // The fixture's report is an access violation with no summary: the version alone.
  const std::wstring crash = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(crash, &manifest));
  const std::vector<SentPart> parts = PartsOf(crash, manifest, {}, false);
  EXPECT_EQ(FieldNamed(parts, "failure").second, 0);
  EXPECT_EQ(FieldNamed(parts, "win32_error").second, 0);
  // A continuable exception of a launcher failure's code is not one the launcher raised.
  const std::wstring lookalike = RaisedFailureReportFolder(9, kDigestMismatchSummary, false);
  ASSERT_TRUE(ReadManifestFile(lookalike, &manifest));
  const std::vector<SentPart> other = PartsOf(lookalike, manifest, {}, false);
  EXPECT_EQ(FieldNamed(other, "failure").second, 0);
  EXPECT_EQ(FieldNamed(other, "win32_error"), std::make_pair(std::string("-2"), 1));
  const char* const odd_summaries[] = {
      "{\"win32_error\": 12x,}", "{\"win32_error\": 123456789012,}", "{\"win32_error\": \"5\",}", "{}", ""};
  for (const char* summary : odd_summaries) {
    SCOPED_TRACE(summary);
    const std::wstring folder = RaisedFailureReportFolder(11, summary);
    ASSERT_TRUE(ReadManifestFile(folder, &manifest));
    const std::vector<SentPart> raised = PartsOf(folder, manifest, {}, false);
    EXPECT_EQ(FieldNamed(raised, "failure"), std::make_pair(std::string("RefusedInstallFolder"), 1));
    EXPECT_EQ(FieldNamed(raised, "win32_error").second, 0);
  }
}

TEST(UploadBodyTest, AFieldNameThatIsNotAsciiIsLeftOutAndADumpNamedButMissingIsSeen) {
  const std::wstring folder = ReportFolder(false);
  JsonValue manifest;
  ASSERT_TRUE(ReadManifestFile(folder, &manifest));
  const std::vector<SentPart> parts = PartsOf(folder, manifest, {{L"nom_\u00E9", L"1"}, {L"ok", L"\u00E9"}}, true);
  bool ok_sent = false;
  for (const SentPart& part : parts) {
    EXPECT_NE(part.name, "nom_\xC3\xA9");
    if (part.name == "ok") ok_sent = part.data == "\xC3\xA9";
  }
  EXPECT_TRUE(ok_sent);

  const safefiles::Folder held = Held(folder);
  EXPECT_FALSE(NamedDumpMissing(held, manifest));
  EXPECT_FALSE(FormLacksNamedDump(ReportParts(held, manifest, {}, true), manifest));
  ASSERT_TRUE(DeleteFileW((folder + L"\\minidump.dmp").c_str()));
  EXPECT_TRUE(NamedDumpMissing(held, manifest));
  // Gone between the decision and the body: the form tells.
  EXPECT_TRUE(FormLacksNamedDump(ReportParts(held, manifest, {}, false), manifest));
  ASSERT_TRUE(CreateDirectoryW((folder + L"\\minidump.dmp").c_str(), nullptr));
  EXPECT_TRUE(NamedDumpMissing(held, manifest));
  // A second link to a file elsewhere is no dump of the report's either.
  ASSERT_TRUE(RemoveDirectoryW((folder + L"\\minidump.dmp").c_str()));
  ASSERT_TRUE(testfiles::WriteAll(folder + L"\\other.bin", "MDMP"));
  ASSERT_TRUE(CreateHardLinkW((folder + L"\\minidump.dmp").c_str(), (folder + L"\\other.bin").c_str(), nullptr));
  EXPECT_TRUE(NamedDumpMissing(held, manifest));
}

}  // namespace
