// A written minidump read back and changed in place: its stream directory, its list streams, and
// reads and writes at an offset. The reporter's post-processing of a dump (unwind_data.h,
// memory_list.h) works through these alone, so that every read of the file is bounded the same way.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <vector>

namespace minidump {

// `size` bytes at `offset` of `file` (a synchronous handle); false unless all were read or written,
// with the last error set (ERROR_WRITE_FAULT for a write the file system took only in part).
bool ReadAt(HANDLE file, uint64_t offset, void* buffer, size_t size);
bool WriteAt(HANDLE file, uint64_t offset, const void* data, size_t size);

// A list stream at `location`: its count, then `count` records of `Record`. False for a count
// beyond `limit` or beyond the stream's size, or a read that fails.
template <typename Record>
bool ReadList(HANDLE file, const MINIDUMP_LOCATION_DESCRIPTOR& location, uint32_t limit, std::vector<Record>* records) {
  ULONG32 count = 0;
  if (location.DataSize < sizeof count || !ReadAt(file, location.Rva, &count, sizeof count)) return false;
  if (count > limit || sizeof count + uint64_t{count} * sizeof(Record) > location.DataSize) return false;
  records->resize(count);
  return count == 0 || ReadAt(file, location.Rva + sizeof count, records->data(), count * sizeof(Record));
}

// The stream directory, and where the streams that the post-processing reads are in it.
struct Streams {
  std::vector<MINIDUMP_DIRECTORY> directory;
  RVA directory_rva = 0;
  int memory_list = -1;  // index into directory
  int memory64_list = -1;  // a full dump's memory
  int thread_list = -1;
  int module_list = -1;
  int exception = -1;
  int misc_info = -1;
  int thread_names = -1;
};

// Reads the header and the stream directory. False for a file that is no minidump, has more than
// 1024 streams, or cannot be read.
bool ReadStreams(HANDLE file, Streams* streams);

// Where the next appended data starts: the file's end, rounded up to 4 bytes as the dump's own data
// is. False (with the last error) when the size cannot be had or passes a dump's 32-bit offsets.
bool AppendOffset(HANDLE file, uint64_t* offset);

// Adds a stream of `type` to the dump: `bytes` at `offset` (from AppendOffset; RVAs inside them
// count from the file's start), then a new directory with the old entries and the new one, then the
// header pointed at that directory, last, so that a failure at any step leaves the dump as it was
// (what was appended cut off again). The stream is the first `stream_size` bytes (all when it is 0);
// those after it are data the stream points to, outside its size as readers check it. `streams`
// follows the change. False with the last error.
bool AppendStream(HANDLE file, Streams* streams, ULONG32 type, uint64_t offset, const std::vector<uint8_t>& bytes,
                  size_t stream_size = 0);

}  // namespace minidump
