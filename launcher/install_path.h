// The install-folder check: a launcher under a Desktop, temp or Downloads folder refuses to run.
#pragma once

#include <windows.h>

// Windows error recorded for a refused install folder.
constexpr DWORD kRefusedInstallFolderError = 148;  // ERROR_PATH_BUSY

// Folds the ASCII letters A to Z to lower case and leaves every other character as it is.
inline wchar_t FoldAsciiCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// True when `path` passes through a folder named Desktop, temp or Downloads at any depth, in any
// ASCII letter case. Only whole folder names count: "TempGames" or a file named "temp" do not.
bool IsRefusedInstallPath(const wchar_t* path);

// Step 6 of the start-up: checks the launcher's own path. Returns kStepDone, or 8 or 11 with the
// error to record, after logging the failure's line.
struct StepResult;
StepResult CheckInstallPath();
