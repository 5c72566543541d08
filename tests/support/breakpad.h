// Breakpad's processor (minidump_stackwalk, the prebuilt Linux program of the npm package
// minidump) on a dump the product wrote: what a Socorro-style crash server makes of it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testfiles {

// Where scripts/lib/common.sh's ensure_crash_tools put minidump_stackwalk (a Unix path).
std::string BreakpadStackwalkPath();

// Runs minidump_stackwalk on `dump` with `options` (such as "-m") and returns all it printed,
// standard error included; empty when it could not be run (not under Wine, or not fetched).
std::string BreakpadStackwalk(const std::wstring& dump, const std::string& options = "");

// Runs minidump_dump (beside minidump_stackwalk) on `dump`: every stream as Breakpad reads it.
std::string BreakpadMinidumpDump(const std::wstring& dump);

// The lines of `output` that the processor printed as errors (": ERROR: ").
std::vector<std::string> BreakpadErrorLines(const std::string& output);

// A module as the "-m" output lists it ("Module|code file|version|debug file|debug id|base|end|main").
struct BreakpadModule {
  std::string code_file;   // the file name, as Breakpad prints it
  std::string debug_file;  // the PDB's name from the CodeView record; empty without one
  std::string debug_id;    // GUID and age in hexadecimal; empty without a record
};
std::vector<BreakpadModule> BreakpadModules(const std::string& machine_output);

// What the processor tells of the process beyond its stacks, read from its human-readable output
// (no "-m"), its log lines included: the threads' names in their order in the dump (this
// minidump_stackwalk names them in its "Looking at thread ... name [<name>]" lines; empty for a
// thread without one), the "Assertion:" line's text (the crash's reason where the dump gives one)
// and the "Process uptime:" line's.
struct BreakpadProcessView {
  std::vector<std::string> thread_names;
  std::string assertion;
  std::string uptime;
  std::string crash_reason;  // the "Crash reason:" line's text: the exception code and its flags
};
BreakpadProcessView BreakpadProcess(const std::string& output);

// The debug file and id that the program file at `path` carries in its RSDS record, in Breakpad's
// form (the PDB's file name; the GUID's fields in upper-case hexadecimal, then the age as "%x"); both empty
// when it has no such record.
BreakpadModule ProgramDebugIdentity(const std::wstring& path);

// The checks of a crash server's view of `dump` (failures added to the running case): the processor
// read it without an ERROR line, and lists each of `programs` (paths of the files that were loaded
// in the dumped process) with the debug file and id that the file itself carries.
void ExpectReadByBreakpad(const std::wstring& dump, const std::vector<std::wstring>& programs);

}  // namespace testfiles
