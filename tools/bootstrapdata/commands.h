// The commands of bootstrapdata.exe. Each takes the arguments after its name and returns the
// process exit code; each prints its own usage for --help.
#pragma once

#include <string>

int RunCreate(int argc, wchar_t** argv);
int RunShow(int argc, wchar_t** argv);
int RunVerify(int argc, wchar_t** argv);
int RunSettings(int argc, wchar_t** argv);

// show of a settings file (a name ending in .ini): the file as the crash reporter reads it.
int ShowSettings(const std::wstring& path, bool json);

void PrintCreateUsage();
void PrintShowUsage();
void PrintVerifyUsage();
void PrintSettingsUsage();
