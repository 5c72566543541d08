// Hostile configuration files through the loader in process, through "bootstrapdata show" and
// through the real launcher: each ends in a documented outcome, never a crash or a hang.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap_data.h"
#include "config_corpus.h"
#include "failure.h"
#include "harness.h"
#include "json_value.h"
#include "log_capture.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

using robustness::ConfigFile;
using robustness::ExpectedOutcome;
using robustness::LoaderOutcome;

constexpr uint32_t kCorpusSeed = 20240314;  // fixed: a failing case names a file that can be made again
constexpr size_t kToolSample = 12;  // each is a process: a spread of the corpus, not all of it

BootstrapData ValidRecord(const std::string& service_name) {
  BootstrapData record = systest::MakeBootstrapData(service_name);
  record.game_digest_count = 1;
  record.driver_digest_count = 2;
  record.engine_build = 3;
  return record;
}

std::vector<ConfigFile> Corpus(const std::string& service_name) {
  return robustness::MakeConfigCorpus(ValidRecord(service_name), kCorpusSeed);
}

TEST(ConfigCorpusTest, IsReproducibleAndCoversTheKinds) {
  const auto first = Corpus("corpus_service");
  const auto second = Corpus("corpus_service");
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i].bytes, second[i].bytes) << first[i].name;
  EXPECT_GT(first.size(), 2000u);
  size_t accepted = 0, short_files = 0, refused = 0;
  for (const ConfigFile& file : first) {
    const LoaderOutcome outcome = ExpectedOutcome(file.bytes);
    (outcome.accepted ? accepted : outcome.error == kShortConfigurationError ? short_files : refused)++;
  }
  // Every outcome is met many times over.
  EXPECT_GT(accepted, 200u);
  EXPECT_GT(short_files, 150u);
  EXPECT_GT(refused, 200u);
}

// The loader in process over the whole corpus, one file path rewritten per case. The expected
// log is built beside it and compared once at the end: one line per short file, none otherwise.
TEST(ConfigCorpusTest, TheLoaderEndsEveryFileInItsDocumentedOutcome) {
  const std::wstring folder = testfiles::FreshFolder();
  const std::wstring path = folder + L"\\bootstrap.data.bin";
  auto log = std::make_unique<LauncherLogCapture>(folder);
  ASSERT_TRUE(log->open());

  std::vector<std::string> expected_log;
  for (const ConfigFile& file : Corpus("corpus_service")) {
    ASSERT_TRUE(testfiles::WriteAll(path, file.bytes)) << file.name;
    const LoaderOutcome expected = ExpectedOutcome(file.bytes);
    BootstrapData record = {};
    DWORD error = 12345;
    const bool accepted = ReadBootstrapData(path.c_str(), record, error);
    ASSERT_EQ(accepted, expected.accepted) << file.name;
    ASSERT_EQ(error, expected.error) << file.name;
    if (accepted) {
      ASSERT_EQ(memcmp(&record, file.bytes.data(), sizeof record), 0) << file.name;
    }
    if (!expected.line.empty()) expected_log.push_back(expected.line);
  }

  // The refusals that come from the open itself: a missing file and one held by another reader.
  BootstrapData record = {};
  DWORD error = 0;
  DeleteFileW(path.c_str());
  EXPECT_FALSE(ReadBootstrapData(path.c_str(), record, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  expected_log.push_back("Failed to open config file (2).\n");
  ASSERT_TRUE(testfiles::WriteAll(path, robustness::RecordBytes(ValidRecord("corpus_service"))));
  const HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadBootstrapData(path.c_str(), record, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  expected_log.push_back("Failed to open config file (32).\n");
  CloseHandle(holder);

  const std::vector<std::string> messages = log->Messages();
  log.reset();
  EXPECT_EQ(messages, expected_log);
}

// A spread of the corpus through the configuration tool, which judges with the loader's code.
TEST(ConfigCorpusTest, TheToolShowsASampleWithTheLoadersVerdict) {
  const std::wstring folder = testfiles::FreshFolder();
  const auto corpus = Corpus("corpus_service");
  const size_t step = corpus.size() / kToolSample;
  for (size_t i = 0; i < corpus.size(); i += step) {
    const ConfigFile& file = corpus[i];
    ASSERT_TRUE(testfiles::WriteAll(folder + L"\\bootstrap.data.bin", file.bytes));
    const tooltest::ToolResult result = tooltest::RunTool({L"show", L"--json"}, folder);
    const LoaderOutcome expected = ExpectedOutcome(file.bytes);
    ASSERT_EQ(result.exit_code, expected.accepted ? 0u : 1u) << file.name << "\n" << result.err;
    tooltest::JsonValue json;
    std::string parse_error;
    ASSERT_TRUE(tooltest::ParseJson(result.out, json, parse_error)) << file.name << ": " << parse_error;
    EXPECT_EQ(json["accepted"].boolean, expected.accepted) << file.name;
    EXPECT_EQ(json["windows_error"].number, static_cast<double>(expected.error)) << file.name;
    // The text form too: it prints the record's texts byte by byte.
    EXPECT_EQ(tooltest::RunTool({L"show"}, folder).exit_code, expected.accepted ? 0u : 1u) << file.name;
  }
}

// Ten varied files through the real launcher, each in a sandbox of its own (no service exists).
class LauncherConfigTest : public testing::TestWithParam<const char*> {};

TEST_P(LauncherConfigTest, EndsWithItsLineOrGoesOnToTheLaterSteps) {
  systest::Sandbox sandbox;
  const std::string wanted = GetParam();
  const ConfigFile* chosen = nullptr;
  const auto corpus = Corpus(sandbox.service_name());
  for (const ConfigFile& file : corpus) {
    if (file.name == wanted) chosen = &file;
  }
  ASSERT_NE(chosen, nullptr) << wanted;
  sandbox.WriteConfigBytes(chosen->bytes);
  const auto result = sandbox.RunLauncher(L"game.exe");
  const std::string log = sandbox.ReadLog();
  const LoaderOutcome expected = ExpectedOutcome(chosen->bytes);
  ASSERT_FALSE(result.timed_out);
  if (!expected.accepted) {
    EXPECT_EQ(result.exit_code, kFailureGeneral) << log;
    EXPECT_EQ(systest::LogMessages(log),
              expected.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected.line});
    EXPECT_FALSE(testfiles::Exists(sandbox.tmp_dir() + L"\\Korvalis"));
    return;
  }
  // Accepted: the run goes past the configuration to a later documented refusal (no such
  // service, or a mutex name the system refuses), with a crash report made by the filter.
  const std::vector<std::string> messages = systest::LogMessages(log);
  ASSERT_EQ(messages.size(), 1u) << log;
  const bool known = messages[0].rfind("Failed to open service ", 0) == 0 ||
                     messages[0].rfind("Failed to create mutex (", 0) == 0 ||
                     messages[0].rfind("Failed to open SCManager (", 0) == 0;
  EXPECT_TRUE(known) << log;
  EXPECT_TRUE(result.exit_code == 1 || result.exit_code == 3 || result.exit_code == 6 ||
              result.exit_code == kFailureGeneral)
      << std::hex << result.exit_code << "\n" << log;
  EXPECT_TRUE(testfiles::Exists(sandbox.tmp_dir() + L"\\Korvalis\\bootstrapper")) << log;
}

INSTANTIATE_TEST_SUITE_P(Sample, LauncherConfigTest,
                         testing::Values("cut158", "sized3", "random1", "flip@0", "byte255@38",
                                         "service_name-without-nul-65", "directives", "engine_build0",
                                         "counts18446744073709551615,3", "first_party_platform-2147483648"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
