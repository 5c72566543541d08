// What the launch and watch system tests share: the sample game in a sandbox, its report, and
// sample games started by the test itself.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "service_fixture.h"

namespace systest {

// The launch token as the tests write it.
std::wstring Token();

// A sandbox made ready for a complete run: sample_game.exe in `folder` (default: install/), the
// sample driver installed as the case's kernel driver service, and a configuration in install/
// that accepts exactly that game and that driver. The service is deleted with the holder.
class GameSetup {
 public:
  explicit GameSetup(const Sandbox& sandbox, const std::wstring& folder = L"");

  const BootstrapData& record() const { return record_; }
  const ScopedService& service() const { return *service_; }
  const std::wstring& driver_path() const { return driver_path_; }

 private:
  BootstrapData record_ = {};
  std::wstring driver_path_;
  std::unique_ptr<ScopedService> service_;
};

// Options of a launcher run whose game reports to `report` (through SAMPLE_GAME_REPORT).
RunOptions ReportingOptions(const Sandbox& sandbox, const std::wstring& report);

// A report's lines without their line feeds: the command line, then each argv element.
// Empty when the report does not exist.
std::vector<std::string> ReadReport(const std::wstring& path);

// Starts `program` (a sample game) with `arguments` after its quoted path; ended at scope exit.
std::unique_ptr<RunningProgram> StartSampleGame(const Sandbox& sandbox, const std::wstring& program,
                                                const std::wstring& arguments);

// True while the program is still running.
bool IsRunning(const RunningProgram& program);

// True when some line of the launcher log is `message`.
bool HasMessage(const std::string& log, const std::string& message);

}  // namespace systest
