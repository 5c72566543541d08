// Paths relative to the launcher's own folder, whatever the current directory is.
#pragma once

#include <windows.h>

#include <cstddef>

// Writes the launcher's folder, with its final backslash, followed by `relative` into `buffer`,
// cut at `capacity` characters and terminated. Without a backslash in the launcher's own path the
// result is `relative` alone. The game path is joined this way both for hashing and for launching.
void JoinLauncherFolder(const wchar_t* relative, wchar_t* buffer, size_t capacity);

// The launcher's own folder's final path, without a final backslash, in `buffer` (`capacity`
// characters). The folder is opened at the first call and held until the process ends without
// delete sharing, so that it cannot be renamed or replaced while the launcher runs: the path keeps
// naming the folder whose configuration was taken, whatever the working folder leads to meanwhile.
// False, with the last error set, when the folder does not open or its path does not fit.
bool LauncherFolderFinalPath(wchar_t* buffer, DWORD capacity);
