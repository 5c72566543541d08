// The commands of bootstrapdata.exe. Each takes the arguments after its name and returns the
// process exit code; each prints its own usage for --help.
#pragma once

int RunCreate(int argc, wchar_t** argv);
int RunShow(int argc, wchar_t** argv);
int RunVerify(int argc, wchar_t** argv);

void PrintCreateUsage();
void PrintShowUsage();
void PrintVerifyUsage();
