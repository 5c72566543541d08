// Runs the built bootstrapdata.exe as a child process and collects its output and exit code.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tooltest {

struct ToolResult {
  DWORD exit_code = 0;  // the full 32-bit code, from GetExitCodeProcess
  std::string out;      // everything the tool wrote to stdout
  std::string err;      // everything it wrote to stderr
};

// Runs build/bin/bootstrapdata.exe with `arguments` (each quoted as needed) in `working_dir`.
// A start failure or a run past the time limit fails the current test and yields exit code ~0.
ToolResult RunTool(const std::vector<std::wstring>& arguments, const std::wstring& working_dir);

// The names in `folder`, sorted, without "." and "..".
std::vector<std::string> FolderNames(const std::wstring& folder);

}  // namespace tooltest
