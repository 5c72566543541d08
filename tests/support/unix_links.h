// Links for attack tests. Wine creates no symbolic links or junctions from the Windows side, but it
// shows Unix symbolic links as the links that Windows would follow (a folder link as a reparse
// point), so the tests make those through the host's own shell, which Wine starts for a Unix path.
#pragma once

#include <string>

namespace testfiles {

// The Unix path of a Windows path under Wine ("Z:\build\x" -> "/build/x"); empty when unknown.
std::string UnixPath(const std::wstring& windows_path);

// Runs `command` with /bin/sh and waits (at most 10 s) until it has ended; false when it failed.
bool RunUnixShell(const std::string& command);

// Makes `link` a symbolic link to `target` (both Windows paths), replacing a link already there in
// one rename, so that no moment is without a name. False when it could not be made.
bool MakeUnixLink(const std::wstring& target, const std::wstring& link);

// Moves the folder `folder` to `moved_to` and puts a symbolic link to `target` at its name, in one
// shell command, as an attacker swaps a folder that a program is about to write into. False when
// either step failed.
bool SwapFolderForLink(const std::wstring& folder, const std::wstring& moved_to, const std::wstring& target);

// FreshFolder() for cases that make links: Wine cannot delete a Unix link, so what an earlier run
// left there is removed through the host's shell first.
std::wstring FreshFolderWithLinks(const std::wstring& suffix = L"");

}  // namespace testfiles
