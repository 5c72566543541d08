#include "game_support.h"

#include <gtest/gtest.h>

#include "launch_token.h"
#include "test_files.h"

namespace systest {

std::wstring Token() { return kLaunchToken; }

GameSetup::GameSetup(const Sandbox& sandbox, const std::wstring& folder) {
  const std::wstring game_folder = folder.empty() ? sandbox.install_dir() : folder;
  EXPECT_TRUE(sandbox.Install(L"sample_game.exe", game_folder));
  const std::wstring driver_folder = sandbox.root() + L"\\driver";
  CreateDirectoryW(driver_folder.c_str(), nullptr);
  driver_path_ = CopyBuiltProgram(L"sample_driver.sys", driver_folder);
  service_ = std::make_unique<ScopedService>(sandbox.service_name(), ServiceKind::kKernelDriver, driver_path_);
  EXPECT_TRUE(service_->created());
  record_ = MakeBootstrapData(sandbox.service_name());
  EXPECT_TRUE(FillDigests(record_, game_folder + L"\\sample_game.exe", driver_path_));
  sandbox.WriteConfig(record_);
}

RunOptions ReportingOptions(const Sandbox& sandbox, const std::wstring& report) {
  RunOptions options = sandbox.Options();
  options.environment.emplace_back(L"SAMPLE_GAME_REPORT", report);
  options.timeout_ms = 180000;  // a complete run takes seconds; a loaded machine, far longer
  return options;
}

std::vector<std::string> ReadReport(const std::wstring& path) {
  std::vector<std::string> lines;
  const std::string text = testfiles::ReadAll(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::unique_ptr<RunningProgram> StartSampleGame(const Sandbox& sandbox, const std::wstring& program,
                                                const std::wstring& arguments) {
  RunOptions options = sandbox.Options();
  options.environment.emplace_back(L"SAMPLE_GAME_REPORT", L"");
  auto running = std::make_unique<RunningProgram>(program, QuoteArgument(program) + L" " + arguments, options);
  EXPECT_TRUE(running->started());
  return running;
}

bool IsRunning(const RunningProgram& program) {
  return program.process() != nullptr && WaitForSingleObject(program.process(), 0) == WAIT_TIMEOUT;
}

bool HasMessage(const std::string& log, const std::string& message) {
  for (const std::string& line : LogMessages(log)) {
    if (line == message) return true;
  }
  return false;
}

}  // namespace systest
