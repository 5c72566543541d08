#include "dump/module_records.h"

#include <dbghelp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dump/minidump_file.h"

namespace {

using minidump::ReadAt;
using minidump::ReadList;
using minidump::WriteAt;

// Bounds on what a damaged dump or image could make this read; far above any real one.
constexpr uint32_t kMaxModules = 4096;
constexpr uint32_t kMaxThreads = 65536;
constexpr uint64_t kMaxMemory64Ranges = 1u << 20;
constexpr uint32_t kMaxDebugEntries = 32;
// An RSDS record: "RSDS", the GUID, the age, then the PDB's name ending in a NUL.
constexpr uint32_t kRsdsSignature = 0x53445352;  // "RSDS" read as a little-endian number
constexpr size_t kRsdsHead = 4 + 16 + 4;
constexpr uint32_t kLargestRsdsRecord = kRsdsHead + 4096;
constexpr size_t kMaxRecordBytes = 1u << 20;  // appended per dump, over all modules
constexpr uint64_t kHeadersRead = 0x400;  // an image's DOS and NT headers lie in its first 1 KiB

bool ReadRemote(HANDLE process, uint64_t address, void* buffer, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer, size, &got) &&
         got == size;
}

// The debug directory of the image at `base` (`size` bytes) in `process`: where it lies, as an RVA
// and a size; false when the image has none or its headers cannot be read. The headers come in one
// read (each cross-process read costs about 70 us under Wine, and a dump has dozens of modules).
bool DebugDirectoryOf(HANDLE process, uint64_t base, uint64_t size, IMAGE_DATA_DIRECTORY* directory) {
  std::vector<uint8_t> headers(static_cast<size_t>(std::min<uint64_t>(size, kHeadersRead)));
  if (headers.size() < sizeof(IMAGE_DOS_HEADER) || !ReadRemote(process, base, headers.data(), headers.size())) {
    return false;
  }
  IMAGE_DOS_HEADER dos = {};
  std::memcpy(&dos, headers.data(), sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
      static_cast<uint64_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > size) {
    return false;
  }
  // The optional header's magic says which of the two layouts follows the file header.
  IMAGE_NT_HEADERS64 nt64 = {};
  if (static_cast<size_t>(dos.e_lfanew) + sizeof nt64 <= headers.size()) {
    std::memcpy(&nt64, headers.data() + dos.e_lfanew, sizeof nt64);
  } else if (!ReadRemote(process, base + dos.e_lfanew, &nt64, sizeof nt64)) {
    return false;
  }
  if (nt64.Signature != IMAGE_NT_SIGNATURE) return false;
  if (nt64.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    if (nt64.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG) return false;
    *directory = nt64.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  } else if (nt64.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    IMAGE_NT_HEADERS32 nt32 = {};
    std::memcpy(&nt32, &nt64, sizeof nt32);
    if (nt32.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG) return false;
    *directory = nt32.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  } else {
    return false;
  }
  return directory->Size >= sizeof(IMAGE_DEBUG_DIRECTORY) &&
         uint64_t{directory->VirtualAddress} + directory->Size <= size;
}

// The RSDS record of the image at `base` (`size` bytes) in `process`, as the image holds it; empty
// when it has none that is loaded with the image and whole.
std::vector<uint8_t> RsdsRecordOf(HANDLE process, uint64_t base, uint64_t size) {
  IMAGE_DATA_DIRECTORY directory = {};
  if (!DebugDirectoryOf(process, base, size, &directory)) return {};
  std::vector<IMAGE_DEBUG_DIRECTORY> entries(
      std::min<uint32_t>(directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY), kMaxDebugEntries));
  if (!ReadRemote(process, base + directory.VirtualAddress, entries.data(),
                  entries.size() * sizeof(IMAGE_DEBUG_DIRECTORY))) {
    return {};
  }
  for (const IMAGE_DEBUG_DIRECTORY& entry : entries) {
    // A record outside the loaded image (AddressOfRawData 0) is in the file alone: not read.
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 || entry.SizeOfData <= kRsdsHead ||
        entry.SizeOfData > kLargestRsdsRecord || uint64_t{entry.AddressOfRawData} + entry.SizeOfData > size) {
      continue;
    }
    std::vector<uint8_t> record(entry.SizeOfData);
    if (!ReadRemote(process, base + entry.AddressOfRawData, record.data(), record.size())) continue;
    uint32_t signature = 0;
    std::memcpy(&signature, record.data(), sizeof signature);
    // The name must end within the record, as readers take it up to its NUL.
    if (signature != kRsdsSignature || std::memchr(record.data() + kRsdsHead, 0, record.size() - kRsdsHead) == nullptr) {
      continue;
    }
    return record;
  }
  return {};
}

// Where the module entry `index` of the list at `list_rva` holds its CodeView record's location.
uint64_t CvRecordOffset(RVA list_rva, size_t index) {
  return uint64_t{list_rva} + sizeof(ULONG32) + index * sizeof(MINIDUMP_MODULE) + offsetof(MINIDUMP_MODULE, CvRecord);
}

}  // namespace

ModuleRecordsResult AddModuleRecordsToDump(HANDLE process, HANDLE file) {
  ModuleRecordsResult result;
  minidump::Streams streams;
  std::vector<MINIDUMP_MODULE> modules;
  if (!minidump::ReadStreams(file, &streams) || streams.module_list < 0 ||
      !ReadList(file, streams.directory[streams.module_list].Location, kMaxModules, &modules)) {
    return result;
  }
  LARGE_INTEGER end = {};
  if (!GetFileSizeEx(file, &end)) {
    result.error = GetLastError();
    return result;
  }
  // Appended: the records one after another, each 4-byte aligned as the dump's own data is.
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, MINIDUMP_LOCATION_DESCRIPTOR>> entries;  // module index, its record
  const uint64_t start = (static_cast<uint64_t>(end.QuadPart) + 3) & ~uint64_t{3};
  for (size_t i = 0; i < modules.size(); ++i) {
    if (modules[i].CvRecord.DataSize != 0) continue;  // a record dbghelp wrote stays
    const std::vector<uint8_t> record = RsdsRecordOf(process, modules[i].BaseOfImage, modules[i].SizeOfImage);
    if (record.empty() || bytes.size() + record.size() + 3 > kMaxRecordBytes) continue;
    bytes.resize((bytes.size() + 3) & ~size_t{3});
    MINIDUMP_LOCATION_DESCRIPTOR location = {};
    location.DataSize = static_cast<ULONG32>(record.size());
    location.Rva = static_cast<RVA>(start + bytes.size());
    entries.emplace_back(i, location);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  if (entries.empty()) return result;
  if (start + bytes.size() > MAXDWORD) return result;  // a dump's offsets are 32-bit

  const std::vector<uint8_t> padding(static_cast<size_t>(start - end.QuadPart), 0);
  if (!WriteAt(file, end.QuadPart, padding.data(), padding.size()) || !WriteAt(file, start, bytes.data(), bytes.size())) {
    result.error = GetLastError();
    // No entry names what was appended: it is cut off again.
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    return result;
  }
  const RVA list_rva = streams.directory[streams.module_list].Location.Rva;
  for (const auto& [index, location] : entries) {
    if (!WriteAt(file, CvRecordOffset(list_rva, index), &location, sizeof location)) {
      result.error = GetLastError();
      break;
    }
    ++result.named;
  }
  return result;
}

ModuleRecordsResult PointThreadStacksIntoFullMemory(HANDLE file) {
  ModuleRecordsResult result;
  minidump::Streams streams;
  if (!minidump::ReadStreams(file, &streams) || streams.memory64_list < 0 || streams.thread_list < 0) return result;

  // MINIDUMP_MEMORY64_LIST: its count and the RVA of the first range's bytes, then the ranges,
  // whose bytes follow one another from there.
  const MINIDUMP_LOCATION_DESCRIPTOR& location = streams.directory[streams.memory64_list].Location;
  ULONG64 count = 0;
  RVA64 base_rva = 0;
  constexpr size_t kHead = sizeof count + sizeof base_rva;
  if (location.DataSize < kHead || !ReadAt(file, location.Rva, &count, sizeof count) ||
      !ReadAt(file, location.Rva + sizeof count, &base_rva, sizeof base_rva) || count > kMaxMemory64Ranges ||
      kHead + count * sizeof(MINIDUMP_MEMORY_DESCRIPTOR64) > location.DataSize) {
    return result;
  }
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR64> ranges(static_cast<size_t>(count));
  if (count != 0 && !ReadAt(file, location.Rva + kHead, ranges.data(), ranges.size() * sizeof ranges[0])) return result;
  std::vector<MINIDUMP_THREAD> threads;
  const RVA thread_list = streams.directory[streams.thread_list].Location.Rva;
  if (!ReadList(file, streams.directory[streams.thread_list].Location, kMaxThreads, &threads)) return result;

  for (size_t t = 0; t < threads.size(); ++t) {
    MINIDUMP_MEMORY_DESCRIPTOR stack = threads[t].Stack;
    if (stack.Memory.Rva != 0 || stack.Memory.DataSize == 0) continue;
    // The range that holds the stack's start, then those that follow it without a gap.
    uint64_t rva = base_rva;
    uint64_t found_rva = 0, held = 0;
    bool found = false;
    for (size_t r = 0; r < ranges.size() && held < stack.Memory.DataSize; ++r) {
      const uint64_t start = ranges[r].StartOfMemoryRange, size = ranges[r].DataSize;
      if (!found && stack.StartOfMemoryRange >= start && stack.StartOfMemoryRange - start < size) {
        found = true;
        found_rva = rva + (stack.StartOfMemoryRange - start);
        held = start + size - stack.StartOfMemoryRange;
      } else if (found) {
        if (start != stack.StartOfMemoryRange + held) break;
        held += size;
      }
      rva += size;
    }
    if (!found || found_rva > MAXDWORD) continue;
    stack.Memory.Rva = static_cast<RVA>(found_rva);
    stack.Memory.DataSize = static_cast<ULONG32>(std::min<uint64_t>(stack.Memory.DataSize, held));
    const uint64_t at = uint64_t{thread_list} + sizeof(ULONG32) + t * sizeof(MINIDUMP_THREAD) +
                        offsetof(MINIDUMP_THREAD, Stack);
    if (!WriteAt(file, at, &stack, sizeof stack)) {
      result.error = GetLastError();
      break;
    }
    ++result.stacks;
  }
  return result;
}
