#include "dump_unwind_data.h"

#include <dbghelp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace {

// Bounds on what a damaged dump could make this read; far above any real one.
constexpr uint32_t kMaxStreams = 1024;
constexpr uint32_t kMaxThreads = 65536;
constexpr uint32_t kMaxModules = 4096;
constexpr uint32_t kMaxMemoryRanges = 1u << 20;
constexpr uint64_t kMaxStackBytes = 16ull << 20;        // scanned over all threads
constexpr uint32_t kMaxFunctionTableBytes = 16u << 20;  // one module's exception directory
constexpr int kMaxChainLength = 32;                     // chained unwind records followed per function
constexpr size_t kMaxUnwindRecords = 65536;             // read per dump, over all modules
constexpr size_t kLargestJoinedRange = 4u << 20;        // a record joined with the dump's ranges it overlaps

// UNWIND_INFO (no SDK header has it): a 4-byte head (version and flags, prologue size, code count,
// frame register and offset), the codes (2 bytes each, their count rounded up to even), then for a
// chained record the RUNTIME_FUNCTION it continues, or for a record with a handler the handler's RVA.
constexpr size_t kUnwindHeadSize = 4;
constexpr uint8_t kUnwindHandlerFlags = 0x1 | 0x2;  // UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER
constexpr uint8_t kUnwindChainFlag = 0x4;           // UNW_FLAG_CHAININFO
constexpr size_t kLargestUnwindRecord = kUnwindHeadSize + 256 * 2 + sizeof(RUNTIME_FUNCTION);
// Debuggers read a fixed head larger than 4 bytes (Wine's reads 6) before the codes: every record
// is given at least this many bytes, the memory that follows it in the image.
constexpr size_t kSmallestUnwindRange = 8;

bool ReadAt(HANDLE file, uint64_t offset, void* buffer, size_t size) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return size <= MAXDWORD && ReadFile(file, buffer, static_cast<DWORD>(size), &read, &at) && read == size;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* data, size_t size) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return size <= MAXDWORD && WriteFile(file, data, static_cast<DWORD>(size), &written, &at) && written == size;
}

bool ReadRemote(HANDLE process, uint64_t address, void* buffer, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer, size, &got) &&
         got == size;
}

// A list stream: its count, then `count` records of `Record`.
template <typename Record>
bool ReadList(HANDLE file, const MINIDUMP_LOCATION_DESCRIPTOR& location, uint32_t limit, std::vector<Record>* records) {
  ULONG32 count = 0;
  if (location.DataSize < sizeof count || !ReadAt(file, location.Rva, &count, sizeof count)) return false;
  if (count > limit || sizeof count + uint64_t{count} * sizeof(Record) > location.DataSize) return false;
  records->resize(count);
  return count == 0 || ReadAt(file, location.Rva + sizeof count, records->data(), count * sizeof(Record));
}

struct Streams {
  std::vector<MINIDUMP_DIRECTORY> directory;
  RVA directory_rva = 0;
  int memory_list = -1;  // index into directory
  int thread_list = -1;
  int module_list = -1;
  int exception = -1;
};

bool ReadStreams(HANDLE file, Streams* streams) {
  MINIDUMP_HEADER header = {};
  if (!ReadAt(file, 0, &header, sizeof header) || header.Signature != MINIDUMP_SIGNATURE ||
      header.NumberOfStreams > kMaxStreams) {
    return false;
  }
  streams->directory.resize(header.NumberOfStreams);
  streams->directory_rva = header.StreamDirectoryRva;
  if (header.NumberOfStreams != 0 && !ReadAt(file, header.StreamDirectoryRva, streams->directory.data(),
                                             header.NumberOfStreams * sizeof(MINIDUMP_DIRECTORY))) {
    return false;
  }
  for (size_t i = 0; i < streams->directory.size(); ++i) {
    int* index = nullptr;
    switch (streams->directory[i].StreamType) {
      case MemoryListStream: index = &streams->memory_list; break;
      case ThreadListStream: index = &streams->thread_list; break;
      case ModuleListStream: index = &streams->module_list; break;
      case ExceptionStream: index = &streams->exception; break;
      default: break;
    }
    if (index != nullptr && *index < 0) *index = static_cast<int>(i);
  }
  return true;
}

#if defined(_M_X64) || defined(__x86_64__)

// The instruction pointer of the CONTEXT at `location`, or 0.
uint64_t InstructionPointerAt(HANDLE file, const MINIDUMP_LOCATION_DESCRIPTOR& location) {
  CONTEXT context;
  if (location.DataSize < sizeof context || !ReadAt(file, location.Rva, &context, sizeof context)) return 0;
  return context.Rip;
}

// Every address the threads' unwinding may start from or pass through: each thread's instruction
// pointer, the exception's, and every aligned value on each thread's stack.
std::vector<uint64_t> CodeAddressCandidates(HANDLE file, const Streams& streams) {
  std::vector<uint64_t> candidates;
  if (streams.exception >= 0) {
    MINIDUMP_EXCEPTION_STREAM exception = {};
    const MINIDUMP_LOCATION_DESCRIPTOR& location = streams.directory[streams.exception].Location;
    if (location.DataSize >= sizeof exception && ReadAt(file, location.Rva, &exception, sizeof exception)) {
      candidates.push_back(exception.ExceptionRecord.ExceptionAddress);
      candidates.push_back(InstructionPointerAt(file, exception.ThreadContext));
    }
  }
  std::vector<MINIDUMP_THREAD> threads;
  if (streams.thread_list < 0 ||
      !ReadList(file, streams.directory[streams.thread_list].Location, kMaxThreads, &threads)) {
    return candidates;
  }
  uint64_t scanned = 0;
  std::vector<uint64_t> stack;
  for (const MINIDUMP_THREAD& thread : threads) {
    candidates.push_back(InstructionPointerAt(file, thread.ThreadContext));
    const MINIDUMP_LOCATION_DESCRIPTOR& memory = thread.Stack.Memory;
    if (memory.DataSize == 0 || memory.Rva == 0 || scanned + memory.DataSize > kMaxStackBytes) continue;
    scanned += memory.DataSize;
    stack.resize(memory.DataSize / sizeof(uint64_t));
    if (stack.empty() || !ReadAt(file, memory.Rva, stack.data(), stack.size() * sizeof(uint64_t))) continue;
    candidates.insert(candidates.end(), stack.begin(), stack.end());
  }
  return candidates;
}

struct UnwindRange {
  uint64_t address;
  std::vector<uint8_t> bytes;
};

// The exception directory of the module at `base` (`size` bytes) in `process`: its RUNTIME_FUNCTION
// records, sorted by their start as the image keeps them. Empty when it has none or cannot be read.
std::vector<RUNTIME_FUNCTION> ReadFunctionTable(HANDLE process, uint64_t base, uint64_t size) {
  IMAGE_DOS_HEADER dos = {};
  if (!ReadRemote(process, base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
      static_cast<uint64_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > size) {
    return {};
  }
  IMAGE_NT_HEADERS64 nt = {};
  if (!ReadRemote(process, base + dos.e_lfanew, &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
    return {};
  }
  const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  const uint32_t count = directory.Size / sizeof(RUNTIME_FUNCTION);
  if (count == 0 || directory.Size > kMaxFunctionTableBytes ||
      uint64_t{directory.VirtualAddress} + directory.Size > size) {
    return {};
  }
  std::vector<RUNTIME_FUNCTION> table(count);
  if (!ReadRemote(process, base + directory.VirtualAddress, table.data(), count * sizeof(RUNTIME_FUNCTION))) return {};
  return table;
}

// The record of the function that holds `rva`, or null.
const RUNTIME_FUNCTION* FunctionAt(const std::vector<RUNTIME_FUNCTION>& table, uint32_t rva) {
  auto after = std::upper_bound(table.begin(), table.end(), rva, [](uint32_t value, const RUNTIME_FUNCTION& entry) {
    return value < entry.BeginAddress;
  });
  if (after == table.begin()) return nullptr;
  const RUNTIME_FUNCTION& entry = *(after - 1);
  return rva < entry.EndAddress ? &entry : nullptr;
}

// A module's memory where its unwind records lie, read ahead in spans: records close together (as
// they are, in one section) come from one read instead of one read each.
class RecordMemory {
 public:
  // `records`: the RVAs of the records wanted first, sorted.
  RecordMemory(HANDLE process, uint64_t base, uint64_t size, const std::vector<uint32_t>& records)
      : process_(process), base_(base), size_(size) {
    for (size_t first = 0; first < records.size();) {
      size_t last = first;
      while (last + 1 < records.size() && records[last + 1] - records[last] < kSpanGap &&
             records[last + 1] - records[first] < kLargestSpan) {
        ++last;
      }
      Span span{records[first], {}};
      if (span.rva < size_) {
        span.bytes.resize(
            static_cast<size_t>(std::min<uint64_t>(records[last] - span.rva + kLargestUnwindRecord, size_ - span.rva)));
        // A span that cannot be read whole leaves its records to be read one by one.
        if (ReadRemote(process_, base_ + span.rva, span.bytes.data(), span.bytes.size()))
          spans_.push_back(std::move(span));
      }
      first = last + 1;
    }
  }

  // The bytes at `rva`, as many as a record can take (cut at the module's end); empty when they
  // cannot be read.
  std::vector<uint8_t> At(uint32_t rva) const {
    if (rva >= size_) return {};
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kLargestUnwindRecord, size_ - rva));
    auto after = std::upper_bound(spans_.begin(), spans_.end(), rva,
                                  [](uint32_t value, const Span& span) { return value < span.rva; });
    if (after != spans_.begin()) {
      const Span& span = *(after - 1);
      const size_t offset = rva - span.rva;
      if (offset + wanted <= span.bytes.size()) {
        return std::vector<uint8_t>(span.bytes.begin() + static_cast<ptrdiff_t>(offset),
                                    span.bytes.begin() + static_cast<ptrdiff_t>(offset + wanted));
      }
    }
    std::vector<uint8_t> bytes(wanted);
    if (!ReadRemote(process_, base_ + rva, bytes.data(), bytes.size())) return {};
    return bytes;
  }

 private:
  static constexpr uint32_t kSpanGap = 64 * 1024;     // a record this close to the one before shares its read
  static constexpr uint32_t kLargestSpan = 1u << 20;  // one read at most
  struct Span {
    uint32_t rva;
    std::vector<uint8_t> bytes;
  };
  HANDLE process_;
  uint64_t base_, size_;
  std::vector<Span> spans_;  // by RVA
};

// Adds the unwind record at `rva` of the module at `base` to `ranges`; its length follows from its
// head. Returns the RVA of the record it continues (a chained record), or 0.
uint32_t AddUnwindRecord(const RecordMemory& memory, uint64_t base, uint32_t rva, std::vector<UnwindRange>* ranges) {
  std::vector<uint8_t> record = memory.At(rva);
  if (record.size() < kUnwindHeadSize) return 0;
  const uint8_t flags = record[0] >> 3;
  const size_t codes = (static_cast<size_t>(record[2]) + 1) & ~size_t{1};
  size_t length = kUnwindHeadSize + codes * 2;
  uint32_t chained = 0;
  if ((flags & kUnwindChainFlag) != 0) {
    RUNTIME_FUNCTION next = {};
    if (length + sizeof next <= record.size()) {
      std::memcpy(&next, record.data() + length, sizeof next);
      chained = next.UnwindData;
    }
    length += sizeof next;
  } else if ((flags & kUnwindHandlerFlags) != 0) {
    length += sizeof(ULONG);
  }
  length = std::min(std::max(length, kSmallestUnwindRange), record.size());
  ranges->push_back(
      UnwindRange{base + rva, std::vector<uint8_t>(record.begin(), record.begin() + static_cast<ptrdiff_t>(length))});
  return chained;
}

bool ByStart(const MINIDUMP_MEMORY_DESCRIPTOR& a, const MINIDUMP_MEMORY_DESCRIPTOR& b) {
  return a.StartOfMemoryRange < b.StartOfMemoryRange;
}

// True when one of `held` (sorted by start) holds all of `range`.
bool HeldWhole(const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held, const UnwindRange& range) {
  MINIDUMP_MEMORY_DESCRIPTOR probe = {};
  probe.StartOfMemoryRange = range.address;
  auto after = std::upper_bound(held.begin(), held.end(), probe, ByStart);
  if (after == held.begin()) return false;
  const MINIDUMP_MEMORY_DESCRIPTOR& piece = *(after - 1);
  return range.address + range.bytes.size() <= piece.StartOfMemoryRange + piece.Memory.DataSize;
}

// The memory list to write, with no two ranges overlapping: readers take each read from one range,
// and some refuse a list whose ranges overlap. Records that touch or overlap each other become one
// range. A record that overlaps ranges of the dump in part becomes one range with them, their
// bytes taken from the dump, in their place; where that cannot be read, or would be too large,
// the record is left out and they stay as they were.
struct JoinedList {
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> kept;  // the dump's ranges that stay as they are
  std::vector<UnwindRange> added;                // to append, bytes and all
};

JoinedList JoinWithHeld(HANDLE file, std::vector<UnwindRange> ranges,
                        const std::vector<MINIDUMP_MEMORY_DESCRIPTOR>& held) {
  std::sort(ranges.begin(), ranges.end(),
            [](const UnwindRange& a, const UnwindRange& b) { return a.address < b.address; });
  std::vector<UnwindRange> merged;
  for (UnwindRange& range : ranges) {
    if (!merged.empty() && range.address <= merged.back().address + merged.back().bytes.size()) {
      UnwindRange& last = merged.back();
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
    if (records_in.empty()) continue;
    if (held_in.empty()) {
      list.added.push_back(std::move(merged[records_in[0]]));  // records apart from each other: one alone
      continue;
    }
    if (end - start > kLargestJoinedRange) continue;
    UnwindRange joined{start, std::vector<uint8_t>(static_cast<size_t>(end - start))};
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
    if (!read) continue;
    for (size_t index : held_in) replaced[index] = true;
    list.added.push_back(std::move(joined));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (!replaced[i]) list.kept.push_back(held[i]);
  }
  return list;
}

#endif

}  // namespace

UnwindDataResult AddUnwindDataToDump(HANDLE process, HANDLE file) {
  UnwindDataResult result;
#if defined(_M_X64) || defined(__x86_64__)
  Streams streams;
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> held;
  std::vector<MINIDUMP_MODULE> modules;
  if (!ReadStreams(file, &streams) || streams.memory_list < 0 || streams.module_list < 0 ||
      !ReadList(file, streams.directory[streams.memory_list].Location, kMaxMemoryRanges, &held) ||
      !ReadList(file, streams.directory[streams.module_list].Location, kMaxModules, &modules)) {
    return result;
  }
  std::sort(modules.begin(), modules.end(),
            [](const MINIDUMP_MODULE& a, const MINIDUMP_MODULE& b) { return a.BaseOfImage < b.BaseOfImage; });

  // The candidates, each as an RVA of the module it lies in.
  std::map<size_t, std::vector<uint32_t>> rvas_by_module;
  for (const uint64_t address : CodeAddressCandidates(file, streams)) {
    auto after =
        std::upper_bound(modules.begin(), modules.end(), address,
                         [](uint64_t value, const MINIDUMP_MODULE& module) { return value < module.BaseOfImage; });
    if (after == modules.begin()) continue;
    const MINIDUMP_MODULE& module = *(after - 1);
    if (address - module.BaseOfImage >= module.SizeOfImage) continue;
    rvas_by_module[static_cast<size_t>(after - 1 - modules.begin())].push_back(
        static_cast<uint32_t>(address - module.BaseOfImage));
  }

  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> held_by_start = held;
  std::sort(held_by_start.begin(), held_by_start.end(), ByStart);
  std::vector<UnwindRange> ranges;
  size_t records_read = 0;
  for (auto& [index, rvas] : rvas_by_module) {
    const uint64_t base = modules[index].BaseOfImage, size = modules[index].SizeOfImage;
    const std::vector<RUNTIME_FUNCTION> table = ReadFunctionTable(process, base, size);
    if (table.empty()) continue;
    std::vector<uint32_t> records;  // unwind records' RVAs, each read once
    for (const uint32_t rva : rvas) {
      if (const RUNTIME_FUNCTION* function = FunctionAt(table, rva)) records.push_back(function->UnwindData);
    }
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    const RecordMemory memory(process, base, size, records);
    std::set<uint32_t> visited;  // each record read once, however many functions or chains lead to it
    std::vector<UnwindRange> module_ranges;
    for (uint32_t record : records) {
      // A low bit set marks an indirect entry, which x64 images do not use: left out.
      for (int link = 0; link < kMaxChainLength && record != 0 && (record & 1) == 0 &&
                         records_read < kMaxUnwindRecords && visited.insert(record).second;
           ++link) {
        ++records_read;
        record = AddUnwindRecord(memory, base, record, &module_ranges);
      }
    }
    // Records the dump holds whole already are neither added nor counted.
    module_ranges.erase(std::remove_if(module_ranges.begin(), module_ranges.end(),
                                       [&](const UnwindRange& range) { return HeldWhole(held_by_start, range); }),
                        module_ranges.end());
    if (module_ranges.empty()) continue;
    ++result.modules;
    result.functions += static_cast<unsigned>(module_ranges.size());
    std::move(module_ranges.begin(), module_ranges.end(), std::back_inserter(ranges));
  }
  if (ranges.empty()) return result;
  const JoinedList joined = JoinWithHeld(file, std::move(ranges), held);
  if (joined.added.empty()) return result;

  // Appended: the bytes, then the whole memory list (the dump's ranges first, in their order).
  LARGE_INTEGER end = {};
  if (!GetFileSizeEx(file, &end)) {
    result.error = GetLastError();
    return result;
  }
  std::vector<uint8_t> bytes;
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> list = joined.kept;
  for (const UnwindRange& range : joined.added) {
    MINIDUMP_MEMORY_DESCRIPTOR descriptor = {};
    descriptor.StartOfMemoryRange = range.address;
    descriptor.Memory.DataSize = static_cast<ULONG32>(range.bytes.size());
    descriptor.Memory.Rva = static_cast<RVA>(end.QuadPart + bytes.size());
    list.push_back(descriptor);
    bytes.insert(bytes.end(), range.bytes.begin(), range.bytes.end());
  }
  const uint64_t list_rva = end.QuadPart + bytes.size();
  const uint64_t list_size = sizeof(ULONG32) + list.size() * sizeof(MINIDUMP_MEMORY_DESCRIPTOR);
  if (list_rva + list_size > MAXDWORD) return result;  // a dump's offsets are 32-bit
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
    result.error = GetLastError();
    // The directory still names the old list; what was appended is cut off again.
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    return result;
  }
  result.added = true;
#else
  (void)process;
  (void)file;
#endif
  return result;
}
