#include "report/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv_quoting.h"

namespace {

struct Option {
  std::wstring name;
  std::wstring value;  // empty with `quoted` false: a switch
  bool quoted;
};

// The host's twenty required options with the values it gives them.
std::vector<Option> RequiredOptions() {
  return {
      {L"--project", L"bootstrapper", true},
      {L"--engine_pid", L"4242", false},
      {L"--engine_build", L"release", true},
      {L"--engine_exec_name", L"bootstrapper.exe", true},
      {L"--engine_changelist", L"1", false},
      {L"--exception_info_addr", L"140737488355328", false},
      {L"--shared_mutex_name", L"namedMutex-20240105-070809004", true},
      {L"--folder_crashreport", L"C:\\users\\me\\AppData\\Local\\Korvalis\\bootstrapper\\crash_reports", true},
      {L"--folder_temp", L"C:\\users\\me\\Temp\\Korvalis\\bootstrapper\\20240105-070809004", true},
      {L"--fullpath_datafile", L"C:\\users\\me\\Temp\\Korvalis\\bootstrapper\\20240105-070809004\\datafile.json", true},
      {L"--fullpath_kiva_launcher", L"C:\\Games\\\\", true},
      {L"--used_version_lib", L"0.24.1", true},
      {L"--used_version_app", L"0.21.4", true},
      {L"--time_code", L"20240105-070809004", true},
      {L"--throttle_dev", L"1.000000", false},
      {L"--throttle_prod", L"0.020000", false},
      {L"--titleid_dev", L"4294967295", false},
      {L"--titleid_prod", L"7", false},
      {L"--first_party", L"steam", true},
      {L"--first_party_project", L"project", true},
  };
}

std::wstring Line(const std::vector<Option>& options, const std::wstring& program = L"C:\\Games\\bootstrappercrashhandler.exe") {
  std::wstring line = program;
  for (const Option& option : options) {
    line += L" " + option.name;
    if (option.quoted) line += L" " + QuoteArgumentAlways(option.value);
    else if (!option.value.empty()) line += L" " + option.value;
  }
  return line;
}

TEST(CommandLineTest, ReadsEveryRequiredOptionAsTheHostWritesIt) {
  ReporterOptions options;
  const ParseOutcome outcome = ParseCommandLine(Line(RequiredOptions()).c_str(), &options);
  EXPECT_TRUE(outcome.complete);
  EXPECT_TRUE(outcome.notes.empty());
  EXPECT_EQ(options.project, L"bootstrapper");
  EXPECT_EQ(options.engine_pid, 4242u);
  EXPECT_EQ(options.engine_build, L"release");
  EXPECT_EQ(options.exception_info_addr, 140737488355328ull);
  EXPECT_EQ(options.shared_mutex_name, L"namedMutex-20240105-070809004");
  EXPECT_EQ(options.fullpath_kiva_launcher, L"C:\\Games\\\\");  // trailing backslashes survive the quotes
  EXPECT_FLOAT_EQ(options.throttle_dev, 1.0f);
  EXPECT_FLOAT_EQ(options.throttle_prod, 0.02f);
  EXPECT_EQ(options.titleid_dev, 4294967295u);
  EXPECT_EQ(options.first_party, L"steam");
  EXPECT_FALSE(options.allow_dump_generation);
  EXPECT_TRUE(SwitchesOn(options).empty());
}

TEST(CommandLineTest, EachMissingRequiredOptionIsNamed) {
  for (size_t left_out = 0; left_out < kRequiredOptionCount; ++left_out) {
    std::vector<Option> options = RequiredOptions();
    const std::wstring name = options[left_out].name;
    options.erase(options.begin() + static_cast<long>(left_out));
    ReporterOptions parsed;
    const ParseOutcome outcome = ParseCommandLine(Line(options).c_str(), &parsed);
    EXPECT_FALSE(outcome.complete) << name.c_str();
    ASSERT_EQ(outcome.missing.size(), 1u);
    EXPECT_EQ(outcome.missing[0], name);
    EXPECT_EQ(std::wstring(OptionName(left_out)), name);
  }
}

TEST(CommandLineTest, NoOptionsAtAllMissesAllTwenty) {
  ReporterOptions options;
  const ParseOutcome outcome = ParseCommandLine(L"bootstrappercrashhandler.exe", &options);
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.missing.size(), kRequiredOptionCount);
}

TEST(CommandLineTest, QuotedTextsComeBackUnchanged) {
  const std::wstring values[] = {
      L"C:\\Program Files\\Game Folder\\temp",        // blanks
      L"C:\\ends\\with\\backslash\\",                // a trailing backslash
      L"C:\\ends\\with\\two\\\\",                    // two of them
      L"say \"hello\" there",                        // embedded quotes
      L"back\\\"slash quote",                        // a backslash before a quote
      L"",                                           // empty
      L"--looks-like-an-option",                     // a value is a value
      L"100% \u00e9t\u00e9 \u65e5\u672c",            // percent and non-ASCII
  };
  for (const std::wstring& value : values) {
    std::vector<Option> options = RequiredOptions();
    options[8].value = value;  // --folder_temp
    ReporterOptions parsed;
    const ParseOutcome outcome = ParseCommandLine(Line(options).c_str(), &parsed);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(parsed.folder_temp, value);
    EXPECT_EQ(parsed.first_party_project, L"project") << "the next option was not swallowed";
  }
}

TEST(CommandLineTest, SwitchesStandAloneInAnyOrder) {
  std::vector<Option> options = RequiredOptions();
  options.insert(options.begin() + 3, {L"--opt-force_fulldump", L"", false});
  options.push_back({L"--opt-allow_dump_generation", L"", false});
  options.push_back({L"--opt-allow_crash_upload", L"", false});
  options.push_back({L"--opt-enable_save_telem_events_feature", L"", false});
  ReporterOptions parsed;
  const ParseOutcome outcome = ParseCommandLine(Line(options).c_str(), &parsed);
  EXPECT_TRUE(outcome.complete);
  EXPECT_TRUE(parsed.force_fulldump);
  EXPECT_TRUE(parsed.allow_dump_generation);
  EXPECT_TRUE(parsed.allow_crash_upload);
  EXPECT_TRUE(parsed.enable_save_telem_events_feature);
  EXPECT_FALSE(parsed.perfbot);
  EXPECT_EQ(parsed.engine_exec_name, L"bootstrapper.exe");
  const std::vector<std::wstring> on = SwitchesOn(parsed);  // table order
  ASSERT_EQ(on.size(), 4u);
  EXPECT_EQ(on[0], L"--opt-allow_crash_upload");
  EXPECT_EQ(on[1], L"--opt-allow_dump_generation");
  EXPECT_EQ(on[2], L"--opt-force_fulldump");
  EXPECT_EQ(on[3], L"--opt-enable_save_telem_events_feature");
}

TEST(CommandLineTest, UnknownOptionsAndStrayValuesAreIgnoredWithANote) {
  std::vector<Option> options = RequiredOptions();
  options.insert(options.begin() + 2, {L"--future_option", L"some value", true});
  options.insert(options.begin() + 5, {L"--future_switch", L"", false});
  ReporterOptions parsed;
  const ParseOutcome outcome = ParseCommandLine((Line(options) + L" stray").c_str(), &parsed);
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(parsed.engine_build, L"release");
  EXPECT_EQ(parsed.engine_changelist, 1u);
  ASSERT_EQ(outcome.notes.size(), 3u);
  EXPECT_NE(outcome.notes[0].find(L"--future_option"), std::wstring::npos);
  EXPECT_NE(outcome.notes[0].find(L"some value"), std::wstring::npos);
  EXPECT_NE(outcome.notes[1].find(L"--future_switch"), std::wstring::npos);
  EXPECT_NE(outcome.notes[2].find(L"stray"), std::wstring::npos);
}

TEST(CommandLineTest, MalformedNumbersSpoilTheirOption) {
  const struct {
    size_t index;
    const wchar_t* value;
  } cases[] = {
      {1, L"-1"}, {1, L"12abc"}, {1, L"4294967296"}, {1, L""}, {5, L"18446744073709551616"},
      {14, L"fast"}, {15, L"1.0x"}, {16, L" 7"},
  };
  for (const auto& c : cases) {
    std::vector<Option> options = RequiredOptions();
    options[c.index].value = c.value;
    options[c.index].quoted = true;  // keeps an empty value an argument of its own
    ReporterOptions parsed;
    const ParseOutcome outcome = ParseCommandLine(Line(options).c_str(), &parsed);
    EXPECT_FALSE(outcome.complete) << c.value;
    ASSERT_EQ(outcome.missing.size(), 1u) << c.value;
    EXPECT_EQ(outcome.missing[0], options[c.index].name);
    ASSERT_EQ(outcome.notes.size(), 1u);
    EXPECT_NE(outcome.notes[0].find(L"malformed"), std::wstring::npos);
  }
}

TEST(CommandLineTest, HexadecimalAddressIsAccepted) {
  std::vector<Option> options = RequiredOptions();
  options[5].value = L"0x7FFE00001000";
  ReporterOptions parsed;
  EXPECT_TRUE(ParseCommandLine(Line(options).c_str(), &parsed).complete);
  EXPECT_EQ(parsed.exception_info_addr, 0x7FFE00001000ull);
}

TEST(CommandLineTest, RepeatedOptionKeepsTheFirstValue) {
  std::vector<Option> options = RequiredOptions();
  options.push_back({L"--project", L"other", true});
  ReporterOptions parsed;
  const ParseOutcome outcome = ParseCommandLine(Line(options).c_str(), &parsed);
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(parsed.project, L"bootstrapper");
  ASSERT_EQ(outcome.notes.size(), 1u);
  EXPECT_NE(outcome.notes[0].find(L"repeated --project"), std::wstring::npos);
}

TEST(CommandLineTest, UnquotedProgramPathWithBlanksIsSkipped) {
  ReporterOptions parsed;
  const ParseOutcome outcome =
      ParseCommandLine(Line(RequiredOptions(), L"C:\\Program Files\\My Game\\bootstrappercrashhandler.exe").c_str(), &parsed);
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(parsed.project, L"bootstrapper");
}

TEST(CommandLineTest, ValueOptionCutAtTheEndOfTheLineIsMissing) {
  std::vector<Option> options = RequiredOptions();
  options.pop_back();
  ReporterOptions parsed;
  const ParseOutcome outcome = ParseCommandLine((Line(options) + L" --first_party_project").c_str(), &parsed);
  EXPECT_FALSE(outcome.complete);
  ASSERT_EQ(outcome.missing.size(), 1u);
  EXPECT_EQ(outcome.missing[0], L"--first_party_project");
}

}  // namespace
