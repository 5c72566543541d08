// What a crash server shows of the dumped process beyond what Wine's MiniDumpWriteDump writes:
//
// - the threads' names, in a ThreadNamesStream (24) from each thread's description (Windows 10's
//   writer adds the stream itself; Wine's does not);
// - the process's start and CPU times, in the misc info (Wine writes it with the process id alone,
//   so a server shows no uptime);
// - for a failure the launcher raised, the failure in words as the crash's reason: Breakpad's
//   assertion stream (0x47670002), which its processor prints as "Assertion:" and Sentry takes as the
//   event's message. The exception stays the one raised: its code, its flags, no parameters.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Breakpad's assertion stream type and its record: three UTF-16 texts of 128 characters (NUL
// included), a line and a type (0: none of the kinds Breakpad names).
constexpr ULONG32 kBreakpadAssertionStream = 0x47670002;
constexpr size_t kAssertionTextCharacters = 128;

// The crash reason of a launcher failure `code` ("launcher failure 9 DigestMismatch: <words>"); empty
// for a code that is none of the launcher's own.
std::wstring LauncherFailureReason(uint32_t code);

// Which streams a dump gets (DumpRecords in dump_writer.h leaves them all out, to measure their cost).
struct ProcessStreamsResult {
  unsigned thread_names = 0;   // threads whose names the dump now carries
  bool process_times = false;  // the misc info now carries the process times
  bool crash_reason = false;   // the assertion stream was added
  DWORD error = 0;             // the Windows error of a read or write that failed
};

// Adds to the dump in `file` (a synchronous handle opened for reading and writing) of `process`
// what it lacks of the three: thread names where the dump has no ThreadNamesStream and a thread of
// `process` has a description (threads without one are left out of the stream); the process times
// where the misc info lacks MINIDUMP_MISC1_PROCESS_TIMES (set in place; a misc info appended where
// there is none); `crash_reason` (cut at 127 characters) as an assertion where it is not empty and
// the dump has none. Each is appended whole or not at all (minidump_file.h); a failure (logged)
// stops the rest.
ProcessStreamsResult AddProcessStreamsToDump(HANDLE process, HANDLE file, const std::wstring& crash_reason);
