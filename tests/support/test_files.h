// Files and folders for tests: each case gets a fresh folder of its own in the build tree.
#pragma once

#include <windows.h>

#include <string>

namespace testfiles {

// The folder of the running test program (build/bin).
std::wstring ProgramFolder();

// A new, empty folder for the current test case: build/testdata/<suite>.<case>[-suffix].
// It is kept after the case for inspection and emptied when the case runs again.
std::wstring FreshFolder(const std::wstring& suffix = L"");

// The path that FreshFolder(suffix) gives, without touching it.
std::wstring TestFolderPath(const std::wstring& suffix = L"");

std::string ReadAll(const std::wstring& path);
bool WriteAll(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);

// Sets a file's or folder's last write time to `minutes` after a fixed day in the past.
bool SetOldWriteTime(const std::wstring& path, int minutes);

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);  // UTF-8

}  // namespace testfiles
