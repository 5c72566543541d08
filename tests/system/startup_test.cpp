// The launcher's start-up under Wine: configuration, log, install folder, arguments, single instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "announce_file.h"
#include "announce_file.h"
#include "failure.h"
#include "harness.h"
#include "test_files.h"

namespace {

using systest::LogMessages;
using systest::Sandbox;


bool HasMessage(const std::string& log, const std::string& message) {
  for (const std::string& line : LogMessages(log)) {
    if (line == message) return true;
  }
  return false;
}

bool HasConfigurationLine(const std::string& log) {
  for (const std::string& line : LogMessages(log)) {
    if (line.rfind("Failed to open config", 0) == 0 || line.rfind("Failed to read config", 0) == 0 ||
        line.rfind("Invalid config", 0) == 0) {
      return true;
    }
  }
  return false;
}

// A record that passes the configuration step lets the run go on to the later steps.
void ExpectConfigurationAccepted(const systest::RunResult& result, const std::string& log) {
  EXPECT_FALSE(HasConfigurationLine(log)) << log;
  EXPECT_NE(result.exit_code, kFailureGeneral) << log;
}

std::string RecordBytes(const BootstrapData& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// ---- Configuration -------------------------------------------------------------------------

TEST(ConfigurationTest, MissingFileInTheWorkingFolderEndsTheRun) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));  // beside the launcher only
  const std::wstring elsewhere = sandbox.root() + L"\\elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  systest::RunOptions options = sandbox.Options();
  options.working_dir = elsewhere;
  const auto result = sandbox.RunLauncher(L"game.exe", options);
  EXPECT_EQ(result.exit_code, kFailureGeneral);
  const std::string log = sandbox.ReadLog(elsewhere);
  EXPECT_EQ(LogMessages(log), std::vector<std::string>{"Failed to open config file (2).\n"}) << log;
  EXPECT_FALSE(testfiles::Exists(sandbox.install_dir() + L"\\bootstrapper.log"));
}

struct ConfigCase {
  const char* name;
  size_t length;            // bytes of the file
  uint64_t size_field;
  const char* line;         // the only log line, "" for none
};

void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class RefusedConfigurationTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(RefusedConfigurationTest, EndsWithGeneralFailureAndItsLine) {
  const ConfigCase& c = GetParam();
  Sandbox sandbox;
  BootstrapData record = systest::MakeBootstrapData(sandbox.service_name());
  record.size = c.size_field;
  std::string bytes = RecordBytes(record);
  bytes.resize(c.length, 'x');
  sandbox.WriteConfigBytes(bytes);
  const auto result = sandbox.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, kFailureGeneral);
  const std::string log = sandbox.ReadLog();
  if (c.line[0] == '\0') {
    EXPECT_EQ(log, "");
  } else {
    EXPECT_EQ(LogMessages(log), std::vector<std::string>{c.line}) << log;
  }
  // Refused before the crash filter exists: no crash summary anywhere in the run's temp tree.
  EXPECT_FALSE(testfiles::Exists(sandbox.tmp_dir() + L"\\Korvalis"));
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedConfigurationTest, testing::Values(
    ConfigCase{"Empty", 0, 159, "Invalid config file size (0).\n"},
    ConfigCase{"Short", 158, 159, "Invalid config file size (158).\n"},
    ConfigCase{"WrongSizeField", 159, 160, ""},
    ConfigCase{"WrongSizeFieldInLongFile", 400, 160, ""}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(ConfigurationTest, LongerFileWithAValidRecordIsAccepted) {
  Sandbox sandbox;
  std::string bytes = RecordBytes(systest::MakeBootstrapData(sandbox.service_name()));
  bytes.append(1000, '\x7f');
  sandbox.WriteConfigBytes(bytes);
  const auto result = sandbox.RunLauncher(L"game.exe");
  ExpectConfigurationAccepted(result, sandbox.ReadLog());
}

TEST(ConfigurationTest, ServiceNameOfThirtyCharactersIsAcceptedAndThirtyOneRefused) {
  Sandbox sandbox;
  BootstrapData record = systest::MakeBootstrapData("");
  const std::string thirty = sandbox.service_name() + std::string(30 - sandbox.service_name().size(), 'z');
  memcpy(record.service_name, thirty.c_str(), 31);
  sandbox.WriteConfig(record);
  ExpectConfigurationAccepted(sandbox.RunLauncher(L"game.exe"), sandbox.ReadLog());

  memset(record.service_name, 'z', sizeof record.service_name);
  sandbox.WriteConfig(record);
  const std::string log_before = sandbox.ReadLog();
  EXPECT_EQ(sandbox.RunLauncher(L"game.exe").exit_code, kFailureGeneral);
  EXPECT_EQ(sandbox.ReadLog(), log_before);  // refused without a line of its own
}

// A text field of 16 characters without its NUL reaches the crash reporter as those 16 characters:
// nothing of the fields after it in the record.
TEST(ConfigurationTest, ATextFieldWithoutItsNulIsReadWithinItsSixteenBytes) {
  Sandbox sandbox;
  // The stand-in reporter that writes the arguments it was given into argv.txt beside it.
  ASSERT_TRUE(CopyFileW((testfiles::ProgramFolder() + L"\\fake_crash_reporter.exe").c_str(),
                        (sandbox.install_dir() + L"\\bootstrappercrashhandler.exe").c_str(), FALSE));
  BootstrapData record = systest::MakeBootstrapData(sandbox.service_name());
  memcpy(record.first_party_project, "sixteen_bytes_fp", kTextField);
  record.first_party_platform = 0x41414141;  // "AAAA": what a read past the field would take first
  sandbox.WriteConfig(record);
  systest::RunOptions options = sandbox.Options();
  options.environment = {{L"FAKE_REPORTER_MODE", L"hold"}};
  const auto result = sandbox.RunLauncher(L"game.exe", options);
  const std::string log = sandbox.ReadLog();
  ExpectConfigurationAccepted(result, log);
  const std::string arguments = announce::ReadAnnouncement(sandbox.install_dir() + L"\\argv.txt").value_or("");
  EXPECT_NE(arguments.find("\n--first_party_project\nsixteen_bytes_fp\n"), std::string::npos) << arguments;
}

// ---- Log -----------------------------------------------------------------------------------

TEST(LauncherLogTest, IsCreatedWhenMissingAndAppendedAcrossRuns) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  ASSERT_FALSE(testfiles::Exists(sandbox.install_dir() + L"\\bootstrapper.log"));
  const auto first = sandbox.RunLauncher();
  EXPECT_EQ(first.exit_code, kFailureGeneral);
  const std::string after_first = sandbox.ReadLog();
  EXPECT_EQ(LogMessages(after_first), std::vector<std::string>{"Invalid number of arguments.\n"});
  EXPECT_EQ(after_first.rfind("[" + std::to_string(first.process_id) + "] ", 0), 0u) << after_first;

  const auto second = sandbox.RunLauncher();
  const std::string after_second = sandbox.ReadLog();
  EXPECT_EQ(after_second.substr(0, after_first.size()), after_first);
  EXPECT_EQ(LogMessages(after_second).size(), 2u);
  EXPECT_NE(after_second.find("[" + std::to_string(second.process_id) + "] "), std::string::npos);
}

TEST(LauncherLogTest, ALogThatCannotBeOpenedChangesNothingButTheLog) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  // A folder in the log's place: the open fails, as in a read-only or inaccessible folder.
  ASSERT_TRUE(CreateDirectoryW((sandbox.install_dir() + L"\\bootstrapper.log").c_str(), nullptr));
  EXPECT_EQ(sandbox.RunLauncher().exit_code, kFailureGeneral);  // the same refusal as with a log
  EXPECT_EQ(GetFileAttributesW((sandbox.install_dir() + L"\\bootstrapper.log").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// ---- Install folder ------------------------------------------------------------------------

struct FolderCase {
  const char* name;
  const wchar_t* folder;  // below the sandbox's install folder
  bool refused;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class InstallFolderTest : public testing::TestWithParam<FolderCase> {};

TEST_P(InstallFolderTest, RefusesDesktopTempAndDownloadsAtAnyDepthAndCase) {
  const FolderCase& c = GetParam();
  Sandbox sandbox;
  const std::wstring folder = sandbox.install_dir() + L"\\" + c.folder;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(sandbox.Install(L"bootstrapper.exe", folder));
  sandbox.Install(L"bootstrappercrashhandler.exe", folder);
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()), folder);
  systest::RunOptions options = sandbox.Options();
  options.working_dir = folder;
  const auto result = systest::RunProgram(folder + L"\\bootstrapper.exe",
                                          systest::QuoteArgument(folder + L"\\bootstrapper.exe") + L" game.exe",
                                          options);
  const std::string log = sandbox.ReadLog(folder);
  if (c.refused) {
    EXPECT_EQ(result.exit_code, 11u) << log;
    EXPECT_TRUE(HasMessage(log, "Invalid install path.\n")) << log;
  } else {
    EXPECT_NE(result.exit_code, 11u) << log;
    EXPECT_FALSE(HasMessage(log, "Invalid install path.\n")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, InstallFolderTest, testing::Values(
    FolderCase{"Desktop", L"Desktop", true},
    FolderCase{"DeepDesktopUpper", L"a\\b\\DESKTOP\\c", true},
    FolderCase{"Temp", L"temp", true},
    FolderCase{"TempMixedCase", L"Games\\tEmP", true},
    FolderCase{"Downloads", L"Downloads\\Game", true},
    FolderCase{"TempGames", L"TempGames", false},
    FolderCase{"Temporary", L"Temporary\\Game", false},
    FolderCase{"MyDownloadsFolder", L"MyDownloads", false}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// ---- Arguments and single instance ---------------------------------------------------------

TEST(ArgumentsTest, NoGamePathIsRefused) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  const auto result = sandbox.RunLauncher();
  EXPECT_EQ(result.exit_code, kFailureGeneral);
  EXPECT_TRUE(HasMessage(sandbox.ReadLog(), "Invalid number of arguments.\n")) << sandbox.ReadLog();
}

TEST(SingleInstanceTest, SecondInstanceIsTurnedAwayWhileTheMutexIsHeld) {
  Sandbox sandbox;
  sandbox.WriteConfig(systest::MakeBootstrapData(sandbox.service_name()));
  // This test holds the service-named mutex, as a running launcher does.
  HANDLE first = CreateMutexA(nullptr, TRUE, sandbox.service_name().c_str());
  ASSERT_NE(first, nullptr);
  const auto result = sandbox.RunLauncher(L"game.exe");
  EXPECT_EQ(result.exit_code, kFailureGeneral);
  EXPECT_TRUE(HasMessage(sandbox.ReadLog(), "Bootstrapper process already exists.\n")) << sandbox.ReadLog();
  CloseHandle(first);

  const auto alone = sandbox.RunLauncher(L"game.exe");  // with the mutex gone, the claim succeeds
  const std::vector<std::string> lines = LogMessages(sandbox.ReadLog());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Bootstrapper process already exists.\n"), 1);
  EXPECT_NE(alone.exit_code, kFailureGeneral) << sandbox.ReadLog();
}

}  // namespace
