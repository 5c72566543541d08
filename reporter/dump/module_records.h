// What a crash server needs of a written dump's modules and threads beyond what Wine's
// MiniDumpWriteDump writes.
//
// A server matches a module to its symbol files by the module's CodeView record (the PDB's name,
// GUID and age): Windows' writer copies it from the image's debug directory, Wine's leaves it
// empty. And in a full dump Wine gives each thread's stack no place in the file (RVA 0), so that a
// processor that finds a stack through the thread list (Breakpad's) has none to walk.
#pragma once

#include <windows.h>

struct ModuleRecordsResult {
  unsigned named = 0;   // modules given a CodeView record
  unsigned stacks = 0;  // thread stacks pointed into the full dump's memory
  DWORD error = 0;      // the Windows error of a read or write that failed
};

// For each module of the dump in `file` (a synchronous handle opened for reading and writing) that
// has no CodeView record and whose image in `process`, the dumped process, has an RSDS record in
// its debug directory: the record, appended to the file, and the module's entry pointed at it.
// Records are appended first and the entries written after, so that a failure leaves each module
// with a record whole or with none. At most 4,096 modules, records of at most 4 KiB each and 1 MiB
// in all (the host's memory is the host's to make up).
ModuleRecordsResult AddModuleRecordsToDump(HANDLE process, HANDLE file);

// For each thread of the full dump in `file` whose stack has no place in the file: its place in
// the dump's Memory64List, where its bytes are (as far as the list holds them without a gap).
// Nothing changes in a dump without a Memory64List.
ModuleRecordsResult PointThreadStacksIntoFullMemory(HANDLE file);
