#include "dump/memory_list.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using minidump::ReadAt;
using minidump::WriteAt;

namespace {

constexpr size_t kLargestJoinedRange = 4u << 20;  // a range joined with the dump's ranges it overlaps

bool ByStart(const MINIDUMP_MEMORY_DESCRIPTOR& a, const MINIDUMP_MEMORY_DESCRIPTOR& b) {
  return a.StartOfMemoryRange < b.StartOfMemoryRange;
}

// The memory list to write: the dump's ranges that stay, and the ranges to append.
struct JoinedList {
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> kept;  // the dump's ranges that stay as they are
  std::vector<MemoryRange> added;                // to append, bytes and all
};

// The dump's ranges `group` (by start), which overlap one another but cannot be joined: each one
// that overlaps a range kept before it is dropped (marked in `replaced`), so that the list stays
// readable at the cost of those bytes.
void KeepApart(const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held, const std::vector<size_t>& group,
               std::vector<bool>* replaced) {
  uint64_t kept_end = 0;
  for (size_t index : group) {
    const MINIDUMP_MEMORY_DESCRIPTOR& piece = held[index];
    if (piece.StartOfMemoryRange < kept_end) {
      (*replaced)[index] = true;
      continue;
    }
    kept_end = piece.StartOfMemoryRange + piece.Memory.DataSize;
  }
}

JoinedList JoinWithHeld(HANDLE file, std::vector<MemoryRange> ranges,
                        const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held) {
  std::sort(ranges.begin(), ranges.end(),
            [](const MemoryRange& a, const MemoryRange& b) { return a.address < b.address; });
  std::vector<MemoryRange> merged;
  for (MemoryRange& range : ranges) {
    if (!merged.empty() && range.address <= merged.back().address + merged.back().bytes.size()) {
      MemoryRange& last = merged.back();
      const uint64_t end = range.address + range.bytes.size();
      const uint64_t last_end = last.address + last.bytes.size();
      if (end > last_end) {
        last.bytes.insert(last.bytes.end(), range.bytes.end() - static_cast<ptrdiff_t>(end - last_end),
                          range.bytes.end());
      }
      continue;
    }
    merged.push_back(std::move(range));
  }

  // Both kinds by start; a run of ranges that overlap one another is one group.
  struct Interval {
    uint64_t start, end;
    size_t index;
    bool record;
  };
  std::vector<Interval> intervals;
  for (size_t i = 0; i < held.size(); ++i) {
    intervals.push_back({held[i].StartOfMemoryRange, held[i].StartOfMemoryRange + held[i].Memory.DataSize, i, false});
  }
  for (size_t i = 0; i < merged.size(); ++i) {
    intervals.push_back({merged[i].address, merged[i].address + merged[i].bytes.size(), i, true});
  }
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });

  JoinedList list;
  std::vector<bool> replaced(held.size(), false);
  for (size_t first = 0; first < intervals.size();) {
    uint64_t end = intervals[first].end;
    size_t last = first;
    while (last + 1 < intervals.size() && intervals[last + 1].start < end) end = std::max(end, intervals[++last].end);
    std::vector<size_t> held_in, records_in;
    for (size_t i = first; i <= last; ++i) (intervals[i].record ? records_in : held_in).push_back(intervals[i].index);
    const uint64_t start = intervals[first].start;
    first = last + 1;
    if (records_in.empty() && held_in.size() < 2) continue;  // one range of the dump alone stays
    if (held_in.empty()) {
      list.added.push_back(std::move(merged[records_in[0]]));  // records apart from each other: one alone
      continue;
    }
    if (end - start > kLargestJoinedRange) {
      KeepApart(held, held_in, &replaced);
      continue;
    }
    MemoryRange joined{start, std::vector<uint8_t>(static_cast<size_t>(end - start))};
    for (size_t index : records_in) {
      std::copy(merged[index].bytes.begin(), merged[index].bytes.end(),
                joined.bytes.begin() + static_cast<ptrdiff_t>(merged[index].address - start));
    }
    bool read = true;
    for (size_t index : held_in) {
      const MINIDUMP_MEMORY_DESCRIPTOR& piece = held[index];
      read = read && ReadAt(file, piece.Memory.Rva, joined.bytes.data() + (piece.StartOfMemoryRange - start),
                            piece.Memory.DataSize);
    }
    if (!read) {
      KeepApart(held, held_in, &replaced);
      continue;
    }
    for (size_t index : held_in) replaced[index] = true;
    list.added.push_back(std::move(joined));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (!replaced[i]) list.kept.push_back(held[i]);
  }
  return list;
}

}  // namespace

// True when one of `held` (sorted by start) holds all of `range`.
bool HeldWhole(const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held, const MemoryRange& range) {
  MINIDUMP_MEMORY_DESCRIPTOR probe = {};
  probe.StartOfMemoryRange = range.address;
  auto after = std::upper_bound(held.begin(), held.end(), probe, ByStart);
  if (after == held.begin()) return false;
  const MINIDUMP_MEMORY_DESCRIPTOR& piece = *(after - 1);
  return range.address + range.bytes.size() <= piece.StartOfMemoryRange + piece.Memory.DataSize;
}

MemoryListChange AddToMemoryList(HANDLE file, const minidump::Streams& streams,
                                 const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held, std::vector<MemoryRange> ranges) {
  MemoryListChange change;
  const JoinedList joined = JoinWithHeld(file, std::move(ranges), held);
  if (joined.added.empty() && joined.kept.size() == held.size()) return change;

  // Appended: the bytes, then the whole memory list (the dump's ranges first, in their order).
  LARGE_INTEGER end = {};
  if (!GetFileSizeEx(file, &end)) {
    change.error = GetLastError();
    return change;
  }
  std::vector<uint8_t> bytes;
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> list = joined.kept;
  for (const MemoryRange& range : joined.added) {
    MINIDUMP_MEMORY_DESCRIPTOR descriptor = {};
    descriptor.StartOfMemoryRange = range.address;
    descriptor.Memory.DataSize = static_cast<ULONG32>(range.bytes.size());
    descriptor.Memory.Rva = static_cast<RVA>(end.QuadPart + bytes.size());
    list.push_back(descriptor);
    bytes.insert(bytes.end(), range.bytes.begin(), range.bytes.end());
  }
  const uint64_t list_rva = end.QuadPart + bytes.size();
  const uint64_t list_size = sizeof(ULONG32) + list.size() * sizeof(MINIDUMP_MEMORY_DESCRIPTOR);
  if (list_rva + list_size > MAXDWORD) return change;  // a dump's offsets are 32-bit
  std::vector<uint8_t> memory_list(static_cast<size_t>(list_size));
  const ULONG32 count = static_cast<ULONG32>(list.size());
  std::memcpy(memory_list.data(), &count, sizeof count);
  std::memcpy(memory_list.data() + sizeof count, list.data(), list.size() * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));

  MINIDUMP_DIRECTORY entry = streams.directory[streams.memory_list];
  entry.Location.Rva = static_cast<RVA>(list_rva);
  entry.Location.DataSize = static_cast<ULONG32>(list_size);
  const uint64_t entry_offset =
      streams.directory_rva + uint64_t{static_cast<uint32_t>(streams.memory_list)} * sizeof entry;
  if (!WriteAt(file, end.QuadPart, bytes.data(), bytes.size()) ||
      !WriteAt(file, list_rva, memory_list.data(), memory_list.size()) ||
      !WriteAt(file, entry_offset, &entry, sizeof entry)) {
    change.error = GetLastError();
    // The directory still names the old list; what was appended is cut off again.
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    return change;
  }
  change.changed = true;
  return change;
}
