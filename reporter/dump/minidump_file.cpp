#include "dump/minidump_file.h"

namespace minidump {
namespace {

// Bound on what a damaged dump could make this read; far above any real one.
constexpr uint32_t kMaxStreams = 1024;
// "MDMP" read as a little-endian number: MINIDUMP_SIGNATURE, without its multi-character constant.
constexpr ULONG32 kMinidumpSignature = 0x504D444D;

}  // namespace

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
  if (size > MAXDWORD || !WriteFile(file, data, static_cast<DWORD>(size), &written, &at)) return false;
  if (written == size) return true;
  // The file system took a part only (a full disk, a quota) and told no error of its own.
  SetLastError(ERROR_WRITE_FAULT);
  return false;
}

bool ReadStreams(HANDLE file, Streams* streams) {
  MINIDUMP_HEADER header = {};
  if (!ReadAt(file, 0, &header, sizeof header) || header.Signature != kMinidumpSignature ||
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
      case Memory64ListStream: index = &streams->memory64_list; break;
      case ThreadListStream: index = &streams->thread_list; break;
      case ModuleListStream: index = &streams->module_list; break;
      case ExceptionStream: index = &streams->exception; break;
      default: break;
    }
    if (index != nullptr && *index < 0) *index = static_cast<int>(i);
  }
  return true;
}

}  // namespace minidump
