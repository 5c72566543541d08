// The dump's memory list, rewritten with ranges added to it.
//
// Readers take each read from one range, and some (Breakpad's processor) refuse a list whose
// ranges overlap: in the list written here no two ranges overlap, not even the dump's own (Wine
// writes a window around each thread's instruction pointer, the same range twice for two threads
// waiting at the same place). The new ranges' bytes and the
// new list are appended to the file, and the stream directory's entry is pointed at the new list
// last, so that a failure at any step leaves the dump as readable as before.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <vector>

#include "dump/minidump_file.h"

// Memory of the dumped process to add to the dump: where it lies there, and its bytes.
struct MemoryRange {
  uint64_t address;
  std::vector<uint8_t> bytes;
};

// True when one of `held` (sorted by start) holds all of `range`.
bool HeldWhole(const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held, const MemoryRange& range);

struct MemoryListChange {
  bool changed = false;  // the directory now names the new list
  DWORD error = 0;       // the Windows error of a read or write that failed
};

// Adds `ranges` (none: only the dump's own are put right) to the memory list `held` of the dump in
// `file` (whose directory is `streams`). Ranges that touch or overlap one another become one. A
// range that overlaps ranges of the dump in part becomes one range with them, their bytes read from
// the dump, in their place; where that cannot be read, or would exceed 4 MiB, the range is left out
// and they stay as they were. Ranges of the dump that overlap one another become one the same way;
// where they cannot, each one that overlaps one before it is dropped. Nothing is changed when
// nothing is left to add or put right, or when the file would pass the 32-bit offsets of a dump.
MemoryListChange AddToMemoryList(HANDLE file, const minidump::Streams& streams,
                                 const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held, std::vector<MemoryRange> ranges);
