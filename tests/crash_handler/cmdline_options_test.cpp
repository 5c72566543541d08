#include "cmdline_options.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "crash_handler_test_support.h"
#include "folders.h"

namespace {

using chtest::CrashHandlerTest;

std::vector<std::wstring> SplitLikeTheReporter(const wchar_t* line) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(line, &count);
  std::vector<std::wstring> result;
  for (int i = 0; i < count; ++i) result.emplace_back(arguments[i]);
  LocalFree(arguments);
  return result;
}

std::wstring ValueAfter(const std::vector<std::wstring>& arguments, const std::wstring& name) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == name) return arguments[i + 1];
  }
  return L"<missing " + name + L">";
}

std::wstring Wide(const std::string& text) { return testfiles::Widen(text); }

class CmdlineOptionsTest : public CrashHandlerTest {
 protected:
  void Init(const CrashHandlerInitInfo& info) { ASSERT_TRUE(CrashHandler_Init(&info)); }
  std::wstring Line() { return BuildAppCommandLine(); }
};

TEST_F(CmdlineOptionsTest, SecondValueRejectsTheOption) {
  Init(chtest::GoodInitInfo());
  EXPECT_TRUE(SetOptionFlag(kOptionWfhBuild));
  EXPECT_FALSE(SetOptionFlag(kOptionWfhBuild));
  EXPECT_EQ(cmdline_option_slots[kOptionWfhBuild].state, kOptionRejected);
  EXPECT_FALSE(SetOptionFlag(kOptionWfhBuild));
  EXPECT_EQ(chtest::CountLines(3, "The Argument '--opt-wfh_build' has already been given before. You can't init "
                                  "multiple times the same argument.\n"),
            2u);
  // A good value is spoilt by a second one.
  EXPECT_FALSE(SetOptionString(kOptionProject, "other"));
  EXPECT_EQ(cmdline_option_slots[kOptionProject].state, kOptionRejected);
  const std::wstring line = Line();
  EXPECT_EQ(line.find(L"--opt-wfh_build"), std::wstring::npos);
  EXPECT_EQ(line.find(L"--project"), std::wstring::npos);
}

TEST_F(CmdlineOptionsTest, WrongTypeNamesBothTypesAndRejects) {
  Init(chtest::GoodInitInfo());
  struct Case {
    uint16_t id;
    bool (*set)(uint16_t);
    const char* message;
  };
  const Case cases[] = {
      {kOptionAllowCrashUpload, [](uint16_t id) { return SetOptionUInt32(id, 3); },
       "'--opt-allow_crash_upload'. ( Expected: none | Given: uint32 )\n"},
      {kOptionAllowDumpGeneration, [](uint16_t id) { return SetOptionUInt64(id, 3); },
       "'--opt-allow_dump_generation'. ( Expected: none | Given: uint64 )\n"},
      {kOptionAllowPopupDisplay, [](uint16_t id) { return SetOptionFloat(id, 1.0f); },
       "'--opt-allow_popup_display'. ( Expected: none | Given: float )\n"},
      {kOptionPerfbot, [](uint16_t id) { return SetOptionString(id, "x"); },
       "'--opt-perfbot'. ( Expected: none | Given: string )\n"},
      {kOptionPackagedBuild, [](uint16_t id) { return SetOptionWString(id, L"x"); },
       "'--opt-packaged_build'. ( Expected: none | Given: wstring )\n"},
      {kOptionForceFulldump,
       [](uint16_t id) { return SetOptionEngineBuild(id, CrashHandlerEngineBuild::Debug); },
       "'--opt-force_fulldump'. ( Expected: none | Given: CrashHandlerEngineBuild )\n"},
      {kOptionAllowOldCrashesReupload,
       [](uint16_t id) { return SetOptionFirstParty(id, CrashHandlerEngineFirstParty::Kiva); },
       "'--opt-allow_old_crashes_reupload'. ( Expected: none | Given: CrashHandlerEngineFirstParty )\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.set(c.id));
    EXPECT_EQ(cmdline_option_slots[c.id].state, kOptionRejected);
    EXPECT_TRUE(chtest::HasLine(3, std::string("Invalid parameter type given for initialization of ") + c.message))
        << c.message;
    // Rejected is not unset: the right type is refused now too.
    EXPECT_FALSE(SetOptionFlag(c.id));
  }
}

TEST_F(CmdlineOptionsTest, NullProjectFailsTheRequiredCheck) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.first_party_project = nullptr;
  EXPECT_FALSE(InitOptions(info));
  EXPECT_EQ(chtest::CountLines(3, "At least one required argument ( --first_party_project ) isn't correctly set.\n"),
            1u);
  EXPECT_EQ(cmdline_option_slots[kOptionFirstPartyProject].state, kOptionUnset);
}

TEST_F(CmdlineOptionsTest, EachInitialisationStartsFromEmptySlots) {
  ASSERT_TRUE(InitOptions(chtest::GoodInitInfo()));
  cmdline_option_slots[kOptionSharedMutexName].state = kOptionRejected;
  chtest::ClearLog();
  // A second run resets every slot first, so only the missing project shows.
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.first_party_project = nullptr;
  EXPECT_FALSE(InitOptions(info));
  ASSERT_EQ(chtest::Lines().size(), 1u);
  EXPECT_EQ(cmdline_option_slots[kOptionSharedMutexName].state, kOptionSet);
}

class SwitchesTest : public CmdlineOptionsTest, public testing::WithParamInterface<bool> {};

TEST_P(SwitchesTest, LauncherSwitchesComeInTableOrder) {
  const bool debug = GetParam();
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  info.engine_build = debug ? CrashHandlerEngineBuild::Debug : CrashHandlerEngineBuild::Release;
  Init(info);
  CrashHandlerCmdlineOptions options = {};
  options.allow_popup_display = debug ? 1 : 0;
  options.allow_crash_upload = 1;
  options.allow_dump_generation = 1;
  options.packaged_build = 1;
  EXPECT_TRUE(CrashHandler_CmdlineSetOptions(&options));
  const std::wstring line = Line();
  const std::wstring tail = debug ? L"\" --opt-allow_crash_upload --opt-allow_dump_generation "
                                    L"--opt-allow_popup_display --opt-packaged_build"
                                  : L"\" --opt-allow_crash_upload --opt-allow_dump_generation --opt-packaged_build";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << testfiles::Narrow(line);
  EXPECT_NE(line.find(debug ? L" --engine_build \"debug\"" : L" --engine_build \"release\""), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, SwitchesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Debug" : "Release"; });

TEST_F(CmdlineOptionsTest, SwitchesAreSetInTheirFixedOrder) {
  Init(chtest::GoodInitInfo());
  CrashHandlerCmdlineOptions all;
  memset(&all, 1, sizeof all);
  EXPECT_TRUE(CrashHandler_CmdlineSetOptions(&all));
  chtest::ClearLog();
  EXPECT_FALSE(CrashHandler_CmdlineSetOptions(&all));
  const char* const order[] = {"allow_crash_upload", "allow_dump_generation", "allow_popup_display",
                               "allow_popup_config_display", "wfh_build", "perfbot", "force_fulldump",
                               "packaged_build", "allow_old_crashes_reupload", "enable_save_telem_events_feature"};
  const auto lines = chtest::Lines();
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(lines[i].text, std::string("The Argument '--opt-") + order[i] +
                                 "' has already been given before. You can't init multiple times the same argument.\n");
  }
}

TEST_F(CmdlineOptionsTest, PerfbotTwiceIsRefusedAndLeftOff) {
  Init(chtest::GoodInitInfo());
  CrashHandlerCmdlineOptions options = {};
  options.perfbot = 1;
  EXPECT_TRUE(CrashHandler_CmdlineSetOptions(&options));
  EXPECT_FALSE(CrashHandler_CmdlineSetOptions(&options));
  EXPECT_TRUE(chtest::HasLine(3, "The Argument '--opt-perfbot' has already been given before. You can't init "
                                 "multiple times the same argument.\n"));
  EXPECT_EQ(Line().find(L"--opt-perfbot"), std::wstring::npos);
}

TEST_F(CmdlineOptionsTest, NoSwitchesAndTheUnreadByteChangeNothing) {
  Init(chtest::GoodInitInfo());
  CrashHandlerCmdlineOptions options = {};
  EXPECT_TRUE(CrashHandler_CmdlineSetOptions(&options));
  options.reserved = 1;
  EXPECT_TRUE(CrashHandler_CmdlineSetOptions(&options));
  EXPECT_EQ(Line().find(L"--opt-"), std::wstring::npos);
  EXPECT_TRUE(chtest::Lines().back().text.rfind("Generated command line: [", 0) == 0);
}

TEST_F(CmdlineOptionsTest, SetOptionsRefusesMisuse) {
  CrashHandlerCmdlineOptions options = {};
  options.perfbot = 1;
  EXPECT_FALSE(CrashHandler_CmdlineSetOptions(&options));
  EXPECT_TRUE(chtest::HasLine(3, "The library hasn't been successfully initialized before.\n"));
  Init(chtest::GoodInitInfo());
  EXPECT_FALSE(CrashHandler_CmdlineSetOptions(nullptr));
  EXPECT_TRUE(chtest::HasLine(3, "The given pointer to CrashHandler_CmdlineSetOptions can't be equal to null.\n"));
  EXPECT_EQ(cmdline_option_slots[kOptionPerfbot].state, kOptionUnset);
}

TEST_F(CmdlineOptionsTest, ReporterGetsBackEveryValueExactly) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  // A percent sign, inner quotes, an option-looking text and a trailing backslash.
  const char project[] = "100% \"quoted\" --opt-perfbot \\\" x\\";
  info.first_party_project = project;
  info.engine_build = static_cast<CrashHandlerEngineBuild>(9);
  info.first_party = static_cast<CrashHandlerEngineFirstParty>(0);
  Init(info);
  const std::wstring line = Line();
  const auto arguments = SplitLikeTheReporter(line.c_str());
  ASSERT_EQ(arguments.size(), 41u) << testfiles::Narrow(line);
  EXPECT_EQ(arguments[0], GetCrashHandlerAppPath());
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"--project", L"bootstrapper"},
      {L"--engine_pid", std::to_wstring(GetCurrentProcessId())},
      {L"--engine_build", L"invalid build"},
      {L"--engine_exec_name", L"crash_handler_unit_tests.exe"},
      {L"--engine_changelist", L"1"},
      {L"--exception_info_addr", std::to_wstring(reinterpret_cast<uintptr_t>(&crash_exception_info))},
      {L"--shared_mutex_name", Wide(GetSharedMutexName())},
      {L"--folder_crashreport", GetCrashReportFolder()},
      {L"--folder_temp", GetTempFolder()},
      {L"--fullpath_datafile", GetDataFilePath()},
      {L"--fullpath_kiva_launcher", GetFirstPartyLauncherPath()},
      {L"--used_version_lib", L"0.24.1"},
      {L"--used_version_app", L"0.21.4"},
      {L"--time_code", Wide(GetTimeCode())},
      {L"--throttle_dev", L"1.000000"},
      {L"--throttle_prod", L"0.020000"},
      {L"--titleid_dev", std::to_wstring(kTitleId)},
      {L"--titleid_prod", std::to_wstring(kTitleId)},
      {L"--first_party", L"invalid first party"},
      {L"--first_party_project", Wide(project)},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(arguments[1 + 2 * i], expected[i].first);
    EXPECT_EQ(arguments[2 + 2 * i], expected[i].second) << testfiles::Narrow(expected[i].first);
  }
  // The launcher path ends in two backslashes: both survive the closing quote.
  EXPECT_EQ(std::wstring(GetFirstPartyLauncherPath()).substr(wcslen(GetFirstPartyLauncherPath()) - 2), L"\\\\");
  // Numbers stay bare and names keep their plain quotes.
  EXPECT_EQ(line.rfind(std::wstring(GetCrashHandlerAppPath()) + L" --project \"bootstrapper\" --engine_pid ", 0), 0u);
  EXPECT_NE(line.find(L" --engine_changelist 1 --exception_info_addr "), std::wstring::npos);
  EXPECT_NE(line.find(L" --throttle_dev 1.000000 --throttle_prod 0.020000 --titleid_dev "), std::wstring::npos);
  EXPECT_NE(line.find(L" --first_party_project \"100% \\\"quoted\\\" --opt-perfbot \\\\\\\" x\\\\\""),
            std::wstring::npos)
      << testfiles::Narrow(line);
}

TEST_F(CmdlineOptionsTest, LongTextIsStoredAsItsFirst260Characters) {
  CrashHandlerInitInfo info = chtest::GoodInitInfo();
  const std::string project = std::string(260, 'p') + std::string(40, 'q');
  info.first_party_project = project.c_str();
  Init(info);
  EXPECT_EQ(std::string(cmdline_option_slots[kOptionFirstPartyProject].value.text), std::string(260, 'p'));
  const auto arguments = SplitLikeTheReporter(BuildAppCommandLine());
  EXPECT_EQ(ValueAfter(arguments, L"--first_party_project"), std::wstring(260, L'p'));
}

TEST_F(CmdlineOptionsTest, LineIsCutAt2047Characters) {
  Init(chtest::GoodInitInfo());
  for (uint16_t id : {kOptionFolderCrashReport, kOptionFolderTemp, kOptionFullpathDataFile,
                      kOptionFullpathKivaLauncher}) {
    wchar_t* text = cmdline_option_slots[id].value.wide_text;
    wmemset(text, L'x', 260);
    text[260] = L'\0';
  }
  for (uint16_t id : {kOptionProject, kOptionEngineExecName, kOptionSharedMutexName, kOptionFirstPartyProject}) {
    memset(cmdline_option_slots[id].value.text, 'y', 260);
    cmdline_option_slots[id].value.text[260] = '\0';
  }
  CrashHandlerCmdlineOptions options = {};
  options.packaged_build = 1;
  ASSERT_TRUE(CrashHandler_CmdlineSetOptions(&options));
  const std::wstring line = Line();
  EXPECT_EQ(line.size(), 2047u);
  EXPECT_EQ(line.find(L"--opt-packaged_build"), std::wstring::npos);
  EXPECT_NE(line.find(L" --folder_crashreport \"" + std::wstring(260, L'x') + L"\" --folder_temp"), std::wstring::npos);
}

TEST_F(CmdlineOptionsTest, LineIsBuiltAndLoggedOnce) {
  Init(chtest::GoodInitInfo());
  const wchar_t* first = BuildAppCommandLine();
  const std::wstring text = first;
  CrashHandlerCmdlineOptions options = {};
  options.perfbot = 1;
  ASSERT_TRUE(CrashHandler_CmdlineSetOptions(&options));
  EXPECT_EQ(BuildAppCommandLine(), first);
  EXPECT_EQ(std::wstring(BuildAppCommandLine()), text);  // later switches never reach it
  size_t logged = 0;
  for (const auto& line : chtest::Lines()) {
    if (line.text.rfind("Generated command line: [", 0) == 0) {
      ++logged;
      EXPECT_EQ(line.level, 1);
      const std::string expected = "Generated command line: [" + testfiles::Narrow(text) + "]\n";
      EXPECT_EQ(line.text, expected.substr(0, 1023));
    }
  }
  EXPECT_EQ(logged, 1u);
}

}  // namespace
