#include "library_state.h"

#include <gtest/gtest.h>

#include <string>

#include "crash_handler_test_support.h"
#include "enum_names.h"

namespace {

using chtest::CrashHandlerTest;

using LibraryStateTest = CrashHandlerTest;

TEST_F(LibraryStateTest, StateGuardReportsEachMisuse) {
  EXPECT_TRUE(CheckLibraryState(true));
  EXPECT_FALSE(CheckLibraryState(false));
  EXPECT_TRUE(chtest::HasLine(3, "The library hasn't been successfully initialized before.\n"));

  library_state.initialised = true;
  EXPECT_TRUE(CheckLibraryState(false));
  EXPECT_FALSE(CheckLibraryState(true));
  EXPECT_TRUE(chtest::HasLine(3, "The library has already been initialized.\n"));
  EXPECT_EQ(chtest::Lines().size(), 2u);
  library_state.initialised = false;
}

TEST_F(LibraryStateTest, LevelsAndTextPassThroughUnchanged) {
  LogTrace("t\n");
  LogInfo("[%ls] [%hs] %u %i\n", L"wide", "narrow", 5u, -3);
  LogWarning("w");
  LogError("e\n");
  CrashHandlerLog(7, "%hs\n", "seven");
  const auto lines = chtest::Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(lines[1].text, "[wide] [narrow] 5 -3\n");
  EXPECT_EQ(lines[2].level, 2);
  EXPECT_EQ(lines[2].text, "w");
  EXPECT_EQ(lines[3].level, 3);
  EXPECT_EQ(lines[4].level, 7);
  EXPECT_EQ(lines[4].text, "seven\n");
}

TEST_F(LibraryStateTest, LongLinesAreCutTo1023Bytes) {
  const std::string long_text(3000, 'x');
  LogError("%hs", long_text.c_str());
  LogError("%hs", std::string(1023, 'y').c_str());
  const auto lines = chtest::Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(1023, 'x'));
  EXPECT_EQ(lines[1].text, std::string(1023, 'y'));
}

TEST_F(LibraryStateTest, WithoutSinkNothingIsFormatted) {
  library_state.log_sink = nullptr;
  // Formatting this argument would fault: the text must not be formatted at all.
  LogError("%hs\n", reinterpret_cast<const char*>(16));
  CrashHandlerLog(1, "%ls\n", reinterpret_cast<const wchar_t*>(16));
  EXPECT_TRUE(chtest::Lines().empty());
}

TEST(EnumNamesTest, EveryValueAndFallbackHasItsText) {
  struct Case {
    const char* actual;
    const char* expected;
  };
  const Case cases[] = {
      {GetEngineBuildName(CrashHandlerEngineBuild::Debug), "debug"},
      {GetEngineBuildName(CrashHandlerEngineBuild::Development), "development"},
      {GetEngineBuildName(CrashHandlerEngineBuild::Release), "release"},
      {GetEngineBuildName(CrashHandlerEngineBuild::Ship), "ship"},
      {GetEngineBuildName(CrashHandlerEngineBuild::PublicShip), "public_ship"},
      {GetEngineBuildName(static_cast<CrashHandlerEngineBuild>(5)), "invalid build"},
      {GetEngineBuildName(static_cast<CrashHandlerEngineBuild>(255)), "invalid build"},
      {GetFirstPartyName(static_cast<CrashHandlerEngineFirstParty>(0)), "invalid first party"},
      {GetFirstPartyName(CrashHandlerEngineFirstParty::Kiva), "kiva"},
      {GetFirstPartyName(CrashHandlerEngineFirstParty::Steam), "steam"},
      {GetFirstPartyName(static_cast<CrashHandlerEngineFirstParty>(3)), "invalid first party"},
      {GetArchiveTargetName(CrashHandlerArchiveTarget::AllDumps), "all_dumps"},
      {GetArchiveTargetName(CrashHandlerArchiveTarget::MinidumpOnly), "minidump_only"},
      {GetArchiveTargetName(CrashHandlerArchiveTarget::FulldumpOnly), "fulldump_only"},
      {GetArchiveTargetName(static_cast<CrashHandlerArchiveTarget>(3)), "invalid archive target"},
      {GetPriorityName(CrashHandlerPriority::Mandatory), "mandatory"},
      {GetPriorityName(CrashHandlerPriority::VeryHigh), "very_high"},
      {GetPriorityName(CrashHandlerPriority::High), "high"},
      {GetPriorityName(CrashHandlerPriority::Medium), "medium"},
      {GetPriorityName(CrashHandlerPriority::Low), "low"},
      {GetPriorityName(CrashHandlerPriority::VeryLow), "very_low"},
      {GetPriorityName(static_cast<CrashHandlerPriority>(6)), "invalid priority"},
      {GetParamTypeName(CrashHandlerParamType::None), "none"},
      {GetParamTypeName(CrashHandlerParamType::Int32), "int32"},
      {GetParamTypeName(CrashHandlerParamType::Int64), "int64"},
      {GetParamTypeName(CrashHandlerParamType::UInt32), "uint32"},
      {GetParamTypeName(CrashHandlerParamType::UInt64), "uint64"},
      {GetParamTypeName(CrashHandlerParamType::Float), "float"},
      {GetParamTypeName(CrashHandlerParamType::String), "string"},
      {GetParamTypeName(CrashHandlerParamType::WString), "wstring"},
      {GetParamTypeName(CrashHandlerParamType::EngineBuild), "CrashHandlerEngineBuild"},
      {GetParamTypeName(CrashHandlerParamType::EngineFirstParty), "CrashHandlerEngineFirstParty"},
      {GetParamTypeName(static_cast<CrashHandlerParamType>(10)), "invalid"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

}  // namespace
