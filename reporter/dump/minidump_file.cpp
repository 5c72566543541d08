#include "dump/minidump_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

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
      case MiscInfoStream: index = &streams->misc_info; break;
      case ThreadNamesStream: index = &streams->thread_names; break;
      default: break;
    }
    if (index != nullptr && *index < 0) *index = static_cast<int>(i);
  }
  return true;
}

bool AppendOffset(HANDLE file, uint64_t* offset) {
  LARGE_INTEGER end = {};
  if (!GetFileSizeEx(file, &end)) return false;
  *offset = (static_cast<uint64_t>(end.QuadPart) + 3) & ~uint64_t{3};
  if (*offset > MAXDWORD) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  return true;
}

bool AppendStream(HANDLE file, Streams* streams, ULONG32 type, uint64_t offset, const std::vector<uint8_t>& bytes,
                  size_t stream_size) {
  LARGE_INTEGER end = {};
  if (!GetFileSizeEx(file, &end)) return false;
  if (offset < static_cast<uint64_t>(end.QuadPart) || offset - end.QuadPart > 3 || streams->directory.size() >= kMaxStreams) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<MINIDUMP_DIRECTORY> directory = streams->directory;
  MINIDUMP_DIRECTORY entry = {};
  entry.StreamType = type;
  entry.Location.DataSize = static_cast<ULONG32>(stream_size != 0 && stream_size < bytes.size() ? stream_size : bytes.size());
  entry.Location.Rva = static_cast<RVA>(offset);
  directory.push_back(entry);
  const uint64_t directory_rva = (offset + bytes.size() + 3) & ~uint64_t{3};
  if (bytes.size() > MAXDWORD || directory_rva + directory.size() * sizeof entry > MAXDWORD) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  std::vector<uint8_t> appended(static_cast<size_t>(directory_rva - end.QuadPart + directory.size() * sizeof entry), 0);
  std::copy(bytes.begin(), bytes.end(), appended.begin() + static_cast<ptrdiff_t>(offset - end.QuadPart));
  std::memcpy(appended.data() + (directory_rva - end.QuadPart), directory.data(), directory.size() * sizeof entry);
  // NumberOfStreams and StreamDirectoryRva lie side by side: one write moves the dump to the new directory.
  const ULONG32 header_tail[2] = {static_cast<ULONG32>(directory.size()), static_cast<ULONG32>(directory_rva)};
  if (!WriteAt(file, end.QuadPart, appended.data(), appended.size())) {
    const DWORD error = GetLastError();
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    SetLastError(error);
    return false;
  }
  if (!WriteAt(file, offsetof(MINIDUMP_HEADER, NumberOfStreams), header_tail, sizeof header_tail)) {
    const DWORD error = GetLastError();
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    SetLastError(error);
    return false;
  }
  const int index = static_cast<int>(directory.size() - 1);
  if (type == MiscInfoStream && streams->misc_info < 0) streams->misc_info = index;
  if (type == ThreadNamesStream && streams->thread_names < 0) streams->thread_names = index;
  streams->directory = std::move(directory);
  streams->directory_rva = static_cast<RVA>(directory_rva);
  return true;
}

}  // namespace minidump
