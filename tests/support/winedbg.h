// Wine's debugger on a dump file: what a person investigating a crash report would see.
#pragma once

#include <windows.h>

#include <string>

namespace testfiles {

// The path of Wine's debugger, C:\windows\system32\winedbg.exe; empty when there is none (not
// under Wine). A case skips its debugger checks only then.
std::wstring WinedbgPath();

// Runs C:\windows\system32\winedbg.exe on `dump` with "bt" and "quit" on its input and returns all
// it printed. Empty when there is no winedbg.exe (not under Wine) or it could not be started; a
// debugger still running after `timeout_ms` is ended and what it printed so far is returned.
std::string WinedbgBacktrace(const std::wstring& dump, DWORD timeout_ms);

// The backtrace's top frame, the line of "=>0 0x...", without its line end; empty when missing.
std::string TopFrame(const std::string& backtrace);

// An address as winedbg prints it: lower-case hexadecimal digits without "0x" and leading zeros.
// `address` is a "0x" text such as the reporter's manifest writes ("0x00007FF812345678").
std::string WinedbgAddress(const std::string& address);

}  // namespace testfiles
