#include "dump/unwind_data.h"

#include <dbghelp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "dump/memory_list.h"
#include "dump/minidump_file.h"

namespace {

using minidump::ReadAt;
using minidump::ReadList;

// Bounds on what a damaged dump could make this read; far above any real one.
constexpr uint32_t kMaxThreads = 65536;
constexpr uint32_t kMaxModules = 4096;
constexpr uint32_t kMaxMemoryRanges = 1u << 20;
constexpr uint64_t kMaxStackBytes = 16ull << 20;        // scanned over all threads
constexpr uint32_t kMaxFunctionTableBytes = 16u << 20;  // one module's exception directory
constexpr int kMaxChainLength = 32;                     // chained unwind records followed per function
constexpr size_t kMaxUnwindRecords = 65536;             // read per dump, over all modules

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



bool ReadRemote(HANDLE process, uint64_t address, void* buffer, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer, size, &got) &&
         got == size;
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
std::vector<uint64_t> CodeAddressCandidates(HANDLE file, const minidump::Streams& streams) {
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
uint32_t AddUnwindRecord(const RecordMemory& memory, uint64_t base, uint32_t rva, std::vector<MemoryRange>* ranges) {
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
      MemoryRange{base + rva, std::vector<uint8_t>(record.begin(), record.begin() + static_cast<ptrdiff_t>(length))});
  return chained;
}





#endif

}  // namespace

UnwindDataResult AddUnwindDataToDump(HANDLE process, HANDLE file) {
  UnwindDataResult result;
#if defined(_M_X64) || defined(__x86_64__)
  minidump::Streams streams;
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> held;
  std::vector<MINIDUMP_MODULE> modules;
  if (!minidump::ReadStreams(file, &streams) || streams.memory_list < 0 || streams.module_list < 0 ||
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
  std::sort(held_by_start.begin(), held_by_start.end(),
            [](const MINIDUMP_MEMORY_DESCRIPTOR& a, const MINIDUMP_MEMORY_DESCRIPTOR& b) {
              return a.StartOfMemoryRange < b.StartOfMemoryRange;
            });
  std::vector<MemoryRange> ranges;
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
    std::vector<MemoryRange> module_ranges;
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
                                       [&](const MemoryRange& range) { return HeldWhole(held_by_start, range); }),
                        module_ranges.end());
    if (module_ranges.empty()) continue;
    ++result.modules;
    result.functions += static_cast<unsigned>(module_ranges.size());
    std::move(module_ranges.begin(), module_ranges.end(), std::back_inserter(ranges));
  }
  // With no record to add, the dump's own ranges are still put right.
  const MemoryListChange change = AddToMemoryList(file, streams, held, std::move(ranges));
  result.added = change.changed;
  result.error = change.error;
#else
  (void)process;
  (void)file;
#endif
  return result;
}
