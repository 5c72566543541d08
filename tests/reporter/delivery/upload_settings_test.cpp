#include "upload_settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

TEST(UploadUrlTest, PlainHttpOnlyToLoopbackAndHttpsToAnyHost) {
  const struct {
    const wchar_t* url;
    bool allowed;
    const wchar_t* host;
    unsigned port;
    const wchar_t* path;
  } cases[] = {
      {L"https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=abc", true, L"o0.ingest.sentry.io", 443,
       L"/api/42/minidump/?sentry_key=abc"},
      {L"HTTPS://submit.backtrace.io/universe/token/minidump", true, L"submit.backtrace.io", 443,
       L"/universe/token/minidump"},
      {L"https://crash.example.com:8443", true, L"crash.example.com", 8443, L"/"},
      {L"http://127.0.0.1:8080/submit", true, L"127.0.0.1", 8080, L"/submit"},
      {L"http://127.200.3.4/submit#part", true, L"127.200.3.4", 80, L"/submit"},
      {L"http://localhost/submit", true, L"localhost", 80, L"/submit"},
      {L"http://LOCALHOST:9/", true, L"LOCALHOST", 9, L"/"},
      {L"http://[::1]:8080/submit", true, L"::1", 8080, L"/submit"},
      // Plain http anywhere else, and anything that only looks like loopback, is refused.
      {L"http://crash.example.com/submit", false, L"", 0, L""},
      {L"http://10.0.0.1/submit", false, L"", 0, L""},
      {L"http://128.0.0.1/submit", false, L"", 0, L""},
      {L"http://127.0.0.1.example.com/submit", false, L"", 0, L""},
      {L"http://localhost.example.com/submit", false, L"", 0, L""},
      {L"http://127.1/submit", false, L"", 0, L""},
      {L"http://0x7f.0.0.1/submit", false, L"", 0, L""},
      {L"http://127.0.0.256/submit", false, L"", 0, L""},
      {L"http://[::ffff:127.0.0.1]/submit", false, L"", 0, L""},
      {L"http://[::2]/submit", false, L"", 0, L""},
      {L"http://user:secret@127.0.0.1/submit", false, L"", 0, L""},
      {L"https://user@crash.example.com/submit", false, L"", 0, L""},
      {L"http://127.0.0.1:99999/", false, L"", 0, L""},
      {L"https://crash.example.com:0/", false, L"", 0, L""},
      {L"https://crash.example.com:/", false, L"", 0, L""},
      {L"ftp://127.0.0.1/submit", false, L"", 0, L""},
      {L"file:///C:/submit", false, L"", 0, L""},
      {L"127.0.0.1/submit", false, L"", 0, L""},
      {L"https://crash example.com/", false, L"", 0, L""},
      {L"https:///submit", false, L"", 0, L""},
      {L"", false, L"", 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(c.url));
    const UploadUrl url = CheckUploadUrl(c.url);
    EXPECT_EQ(url.allowed, c.allowed);
    if (!c.allowed) {
      EXPECT_FALSE(url.refusal.empty());
      continue;
    }
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
  }
  EXPECT_TRUE(CheckUploadUrl(L"https://crash.example.com/").https);
  EXPECT_FALSE(CheckUploadUrl(L"http://127.0.0.1/").https);
  EXPECT_NE(CheckUploadUrl(L"http://crash.example.com/").refusal.find(L"loopback"), std::wstring::npos);
}

TEST(UploadUrlTest, TheLogShowsNoKeyFromTheQueryThePathOrTheUserPart) {
  EXPECT_EQ(UrlForLog(L"https://o0.ingest.sentry.io/api/42/minidump/?sentry_key=abc123"),
            L"https://o0.ingest.sentry.io:443/***");
  EXPECT_EQ(UrlForLog(L"https://submit.backtrace.io/universe/abc123/minidump"), L"https://submit.backtrace.io:443/***");
  EXPECT_EQ(UrlForLog(L"http://127.0.0.1:8080/"), L"http://127.0.0.1:8080/");
  EXPECT_EQ(UrlForLog(L"http://[::1]:8080/"), L"http://[::1]:8080/");
  EXPECT_EQ(UrlForLog(L"https://user:abc123@crash.example.com/"), L"https://***");
  EXPECT_EQ(UrlForLog(L"http://crash.example.com/?key=abc123"), L"http://***");
  EXPECT_EQ(UrlForLog(L"abc123"), L"(an unusable URL)");
}

TEST(UploadSettingsTest, TheSettingsFileGivesItsValuesAndTheDefaultsStandForTheRest) {
  const std::wstring folder = testfiles::FreshFolder();
  const std::wstring path = folder + L"\\bootstrappercrashhandler.ini";
  EXPECT_FALSE(ReadUploadSettings(path).file_found);

  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\nurl= https://crash.example.com/submit \r\n"));
  UploadSettings defaults = ReadUploadSettings(path);
  EXPECT_TRUE(defaults.file_found);
  EXPECT_EQ(defaults.url, L"https://crash.example.com/submit");
  EXPECT_EQ(defaults.timeout_s, 30u);
  EXPECT_EQ(defaults.deadline_s, 120u);
  EXPECT_EQ(defaults.max_bytes, 20u * 1024 * 1024);
  EXPECT_TRUE(defaults.gzip);
  EXPECT_TRUE(defaults.fields.empty());
  EXPECT_TRUE(defaults.notes.empty());

  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\nurl=http://127.0.0.1:9/x\r\ntimeout_s=5\r\ndeadline_s=7\r\n"
                                        "max_bytes=1000\r\ngzip=0\r\n[fields]\r\nprod=Korvalis Game\r\n"
                                        "ver = 1.2.3\r\n; a comment\r\nempty=\r\n"));
  const UploadSettings given = ReadUploadSettings(path);
  EXPECT_EQ(given.timeout_s, 5u);
  EXPECT_EQ(given.deadline_s, 7u);
  EXPECT_EQ(given.max_bytes, 1000u);
  EXPECT_FALSE(given.gzip);
  ASSERT_EQ(given.fields.size(), 3u);
  EXPECT_EQ(given.fields[0], (std::pair<std::wstring, std::wstring>(L"prod", L"Korvalis Game")));
  EXPECT_EQ(given.fields[1], (std::pair<std::wstring, std::wstring>(L"ver", L"1.2.3")));
  EXPECT_EQ(given.fields[2], (std::pair<std::wstring, std::wstring>(L"empty", L"")));

  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\nmax_bytes=4294967295\r\n"));
  EXPECT_EQ(ReadUploadSettings(path).max_bytes, 4294967295u);
  ASSERT_TRUE(testfiles::WriteAll(path, "[upload]\r\ntimeout_s=-1\r\ndeadline_s=soon\r\ngzip=2\r\nmax_bytes=4294967296\r\n"));
  const UploadSettings malformed = ReadUploadSettings(path);
  EXPECT_TRUE(malformed.url.empty());
  EXPECT_EQ(malformed.timeout_s, 30u);
  EXPECT_EQ(malformed.deadline_s, 120u);
  EXPECT_TRUE(malformed.gzip);
  EXPECT_EQ(malformed.max_bytes, 20u * 1024 * 1024);
  EXPECT_EQ(malformed.notes.size(), 4u);
}

// However long the values, every [fields] line is a field: none is lost after the first 64 KiB.
TEST(UploadSettingsTest, EveryFieldIsReadWhateverTheValuesTakeInAll) {
  const std::wstring path = testfiles::FreshFolder() + L"\\bootstrappercrashhandler.ini";
  std::string text = "[upload]\r\nurl=https://crash.example.com/submit\r\n[fields]\r\n";
  for (int i = 0; i < 5; ++i) text += "note" + std::to_string(i) + "=" + std::string(20000, 'a' + i) + "\r\n";
  text += "prod=Game\r\n";
  ASSERT_TRUE(testfiles::WriteAll(path, text));
  const UploadSettings settings = ReadUploadSettings(path);
  ASSERT_EQ(settings.fields.size(), 6u);
  EXPECT_EQ(settings.fields[4].second, std::wstring(20000, L'e'));
  EXPECT_EQ(settings.fields[5], (std::pair<std::wstring, std::wstring>(L"prod", L"Game")));
}

TEST(UploadSettingsTest, TheSettingsFileIsReadInUtf8WithOrWithoutAMarkAndInUtf16) {
  const std::wstring value = L"Jeu\u2122 \u00AB\u00E9lan\u00BB";
  const std::string utf8 = "[upload]\r\nurl=https://crash.example.com/submit\r\n[fields]\r\nprod=Jeu\xE2\x84\xA2 "
                           "\xC2\xAB\xC3\xA9lan\xC2\xBB\r\nver=1.2.3\r\n";
  auto utf16 = [&](bool big_endian) {
    const std::wstring text = L"[upload]\r\nurl=https://crash.example.com/submit\r\n[fields]\r\nprod=" + value +
                              L"\r\nver=1.2.3\r\n";
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const wchar_t c : text) {
      const char low = static_cast<char>(c & 0xFF);
      const char high = static_cast<char>(c >> 8);
      bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", utf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-8 with LF line ends", "[upload]\nurl=https://crash.example.com/submit\n[fields]\nprod=Jeu\xE2\x84\xA2 "
                                  "\xC2\xAB\xC3\xA9lan\xC2\xBB\nver=1.2.3"},
      {"UTF-16LE with its mark", utf16(false)},
      {"UTF-16BE with its mark", utf16(true)},
  };
  const std::wstring path = testfiles::FreshFolder() + L"\\bootstrappercrashhandler.ini";
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(testfiles::WriteAll(path, row.bytes));
    const UploadSettings settings = ReadUploadSettings(path);
    EXPECT_EQ(settings.url, L"https://crash.example.com/submit");
    ASSERT_EQ(settings.fields.size(), 2u);
    EXPECT_EQ(settings.fields[0], (std::pair<std::wstring, std::wstring>(L"prod", value)));
    EXPECT_EQ(settings.fields[1], (std::pair<std::wstring, std::wstring>(L"ver", L"1.2.3")));
  }
  // Not UTF-8: the ANSI code page, as before (Wine's default is 1252).
  ASSERT_TRUE(testfiles::WriteAll(path, "[fields]\r\nprod=Caf\xE9\r\n"));
  const UploadSettings ansi = ReadUploadSettings(path);
  ASSERT_EQ(ansi.fields.size(), 1u);
  EXPECT_EQ(ansi.fields[0].second, L"Caf\u00E9");
  // Section and key names in any case, a value in quotes, the first of two keys.
  ASSERT_TRUE(testfiles::WriteAll(path, "[UPLOAD]\r\nURL = \"https://a.example.com/\" \r\nurl=https://b.example.com/\r\n"));
  EXPECT_EQ(ReadUploadSettings(path).url, L"https://a.example.com/");
}

TEST(UploadSettingsTest, TheServerAndResendAreReadAndAnUnknownServerKeepsTheBreakpadForm) {
  const std::wstring path = testfiles::FreshFolder() + L"\\bootstrappercrashhandler.ini";
  const struct {
    const char* lines;
    ServerKind server;
    bool resend;
    size_t notes;
  } cases[] = {
      {"", ServerKind::kBreakpad, false, 0},
      {"server=sentry\r\n", ServerKind::kSentry, false, 0},
      {"server=Socorro\r\nresend=1\r\n", ServerKind::kSocorro, true, 0},
      {"server=BUGSPLAT\r\nresend=0\r\n", ServerKind::kBugSplat, false, 0},
      {"server=backtrace \r\n", ServerKind::kBacktrace, false, 0},
      {"server=breakpad\r\n", ServerKind::kBreakpad, false, 0},
      {"server=crashpad\r\nresend=yes\r\n", ServerKind::kBreakpad, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_TRUE(testfiles::WriteAll(path, std::string("[upload]\r\nurl=https://crash.example.com/\r\n") + c.lines));
    const UploadSettings settings = ReadUploadSettings(path);
    EXPECT_EQ(settings.server, c.server);
    EXPECT_EQ(settings.resend, c.resend);
    EXPECT_EQ(settings.notes.size(), c.notes);
  }
}

TEST(ServerPresetTest, EachServerNamesTheFieldsItRefusesAReportWithout) {
  using Fields = std::vector<std::pair<std::wstring, std::wstring>>;
  const struct {
    ServerKind server;
    Fields fields;
    std::vector<std::string> missing;
  } cases[] = {
      {ServerKind::kBreakpad, {}, {}},
      {ServerKind::kSentry, {}, {}},
      {ServerKind::kBacktrace, {}, {}},
      {ServerKind::kSocorro, {}, {"ProductName"}},
      {ServerKind::kSocorro, {{L"ProductName", L"Korvalis"}}, {}},
      // Annotation names are matched exactly by the collector; an empty value is no value.
      {ServerKind::kSocorro, {{L"productname", L"Korvalis"}}, {"ProductName"}},
      {ServerKind::kSocorro, {{L"ProductName", L""}}, {"ProductName"}},
      {ServerKind::kBugSplat, {}, {"database", "product", "version"}},
      {ServerKind::kBugSplat, {{L"product", L"Korvalis"}, {L"database", L"korvalis_db"}}, {"version"}},
      {ServerKind::kBugSplat, {{L"database", L"d"}, {L"product", L"p"}, {L"version", L"1.2.3"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testfiles::Narrow(PresetOf(c.server).name));
    EXPECT_EQ(MissingRequiredFields(c.server, c.fields), c.missing);
  }
  ServerKind kind = ServerKind::kSentry;
  EXPECT_FALSE(ParseServerKind(L"", &kind));
  EXPECT_FALSE(ParseServerKind(L"sentry.io", &kind));
  EXPECT_EQ(kind, ServerKind::kSentry);
}

}  // namespace
