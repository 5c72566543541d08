// The unwind data a debugger needs to walk a minidump's threads on x64, added to a written dump.
//
// A debugger unwinds an x64 frame with the function's UNWIND_INFO, which it reads from the dump's
// memory. Wine's MiniDumpWriteDump copies it only for the modules in the dump's symbol session,
// and then for every function of each one, with two cross-process reads per function (each about
// 70 us under Wine 8): 0.8 s for a launcher's five modules. The reporter's session therefore holds
// no module, and this adds the unwind data of just the functions the dump's threads can pass
// through: the one at each thread's instruction pointer and every one a value on a thread's stack
// points into (each return address is such a value). Per module: a read of its function table and
// one for each stretch of its unwind records.
#pragma once

#include <windows.h>

#include <cstdint>

struct UnwindDataResult {
  bool added = false;      // the dump's memory list now holds the ranges below
  unsigned functions = 0;  // unwind records added (a chained record counts on its own)
  unsigned modules = 0;    // modules they lie in
  DWORD error = 0;         // the Windows error of a read or write that failed
};

// Reads the minidump in `file` (a synchronous handle opened for reading and writing; its file
// pointer is moved), looks up the unwind data of the code addresses its threads hold in `process`,
// the dumped process, and adds the records that the dump's memory list lacks to it (memory_list.h:
// appended, no two ranges overlapping, the dump's own included, the directory's entry written last,
// so that a failure at any step leaves the dump as readable as before); `added` is true too when
// only the dump's own ranges were joined (`functions` 0). Nothing is added to a file that is no minidump, to a
// dump without a memory list (a full dump holds all memory already), or off x64. At most 65,536
// records are read.
UnwindDataResult AddUnwindDataToDump(HANDLE process, HANDLE file);
