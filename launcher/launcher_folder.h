// Paths relative to the launcher's own folder, whatever the current directory is.
#pragma once

#include <windows.h>

#include <cstddef>

// Writes the launcher's folder, with its final backslash, followed by `relative` into `buffer`,
// cut at `capacity` characters and terminated. Without a backslash in the launcher's own path the
// result is `relative` alone. The game path is joined this way both for hashing and for launching.
void JoinLauncherFolder(const wchar_t* relative, wchar_t* buffer, size_t capacity);
