// What the launch and watch system tests share: the sample game in a sandbox, its report, and
// sample games started by the test itself.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace systest {

// The launch token as the tests write it.
std::wstring Token();

// Writes the case's configuration and copies sample_game.exe into `folder` (default: install/).
void PrepareGame(const Sandbox& sandbox, const std::wstring& folder = L"");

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
