// Game launch: starts the game from the launcher's folder with the forwarded arguments and the
// launch token, and tells an elevation refusal on a run-as-administrator game apart.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Wide buffers of the application path and the command line, in characters.
constexpr size_t kLaunchBufferChars = 32767;

// The system's refusal to start a program that needs elevation.
constexpr DWORD kElevationRequiredError = 740;  // ERROR_ELEVATION_REQUIRED

// Starts `game_path` (relative to the launcher's folder) with `forwarded_args`, the launch token
// last, the launcher's environment and working folder, and keeps no handle to it. While the
// verified game file is held, the program started is that file's own final path, created
// suspended and resumed only when its image is the held file (same volume serial number and file
// index); another image is ended before it runs and fails the start with 7 (error 1920). Returns 0 when
// the process was created; 8 when a buffer was not allocated; 12 or 7 when the start failed, with
// the start's Windows error left as the thread's last error.
uint32_t LaunchGame(const wchar_t* game_path, const wchar_t* const* forwarded_args, int forwarded_count);

// Writes the game's command line into `buffer` (`capacity` characters with the terminator): the
// game path, each forwarded argument and the launch token, separated by single spaces. Arguments
// that CommandLineToArgvW would split or lose are quoted; everything is cut at `capacity` - 1.
void BuildGameCommandLine(const wchar_t* game_path, const wchar_t* const* forwarded_args, int forwarded_count,
                          wchar_t* buffer, size_t capacity);

// The failure code of a start that failed with `error`: 12 when it is the elevation refusal and
// `has_run_as_admin_layer(application_path)` is true, else 7. The layer is asked only for 740.
uint32_t ChooseLaunchFailure(DWORD error, const wchar_t* application_path,
                             bool (*has_run_as_admin_layer)(const wchar_t*));

// True when a value of the compatibility-layer key under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE
// names `application_path` with "RUNASADMIN" in its data; logs every match, or that there is none.
// Registry trouble is no failure: a key that does not open or a value that does not fit ends the
// search of that hive.
bool HasRunAsAdminLayer(const wchar_t* application_path);
