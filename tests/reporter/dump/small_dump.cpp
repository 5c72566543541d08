/*
 * Builds a minidump as one string, front to back, so that the offset at which a piece is appended
 * is also its RVA in the file. The header and a zeroed directory go first, then the context,
 * stack, thread list, modules, held memory and memory list. Directory entries are written last,
 * once the positions they name are known.
 */
#include "small_dump.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstring>

namespace {

// Bytes of a dump under construction; Append returns where they went.
class DumpBytes {
 public:
  RVA Append(const void* data, size_t size) {
    const RVA at = static_cast<RVA>(bytes_.size());
    bytes_.append(static_cast<const char*>(data), size);
    return at;
  }
  // Copies the object's raw bytes, so Record must be a plain struct or integer; strings and
  // vectors go through the pointer and size overload.
  template <typename Record>
  RVA Append(const Record& record) {
    return Append(&record, sizeof record);
  }
  // Overwrites in place and never grows the string: the whole record must fit in bytes already
  // appended.
  template <typename Record>
  void Put(RVA at, const Record& record) {
    std::memcpy(&bytes_[at], &record, sizeof record);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

uint64_t ImageBase() { return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)); }

uint32_t ImageSize() {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(ImageBase());
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(ImageBase() + dos->e_lfanew)->OptionalHeader.SizeOfImage;
}

std::string BuildDump(const DumpPlan& plan) {
  DumpBytes dump;
  const ULONG32 streams = plan.with_memory_list ? 3 : 2;
  MINIDUMP_HEADER header = {};
  header.Signature = 0x504D444D;  // "MDMP" (MINIDUMP_SIGNATURE), without its multi-character constant
  header.Version = MINIDUMP_VERSION;
  header.NumberOfStreams = streams;
  header.StreamDirectoryRva = sizeof header;
  dump.Append(header);
  // Holds the directory's place right behind the header: three 12-byte entries take 36 bytes, two
  // take 24.
  const RVA directory =
      dump.Append(std::string(streams * sizeof(MINIDUMP_DIRECTORY), '\0').data(), streams * sizeof(MINIDUMP_DIRECTORY));

  CONTEXT context = {};
  context.Rip = plan.instruction_pointer;
  const RVA context_rva = dump.Append(context);
  const std::string stack(reinterpret_cast<const char*>(plan.stack.data()), plan.stack.size() * sizeof(uint64_t));
  const RVA stack_rva = dump.Append(stack.data(), stack.size());
  MINIDUMP_THREAD thread = {};
  thread.ThreadId = plan.thread_id;
  thread.Stack.StartOfMemoryRange = kStackAddress;
  thread.Stack.Memory = {static_cast<ULONG32>(stack.size()), stack_rva};
  thread.ThreadContext = {sizeof context, context_rva};
  const RVA threads = dump.Append(ULONG32{1});
  dump.Append(thread);

  const RVA modules = dump.Append(static_cast<ULONG32>(plan.modules.size()));
  for (const ModuleSpan& span : plan.modules) {
    MINIDUMP_MODULE module = {};
    module.BaseOfImage = span.base;
    module.SizeOfImage = span.size;
    dump.Append(module);
  }

  // The stack's descriptor reuses the bytes already written for the thread, so the stack is range
  // 0 and held memory follows from range 1 in plan order.
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges = {{kStackAddress, thread.Stack.Memory}};
  for (const HeldMemory& memory : plan.held) {
    ranges.push_back(
        {memory.address,
         {static_cast<ULONG32>(memory.bytes.size()), dump.Append(memory.bytes.data(), memory.bytes.size())}});
  }
  // Held bytes must all be appended before this count, as the descriptors have to follow it
  // without a gap.
  const RVA memory_list = dump.Append(static_cast<ULONG32>(ranges.size()));
  for (const MINIDUMP_MEMORY_DESCRIPTOR& range : ranges) dump.Append(range);
  const RVA end = static_cast<RVA>(dump.bytes().size());

  // The thread list's size is the distance to the module list: 4 bytes of count plus one 48-byte
  // thread, 52.
  dump.Put(directory, MINIDUMP_DIRECTORY{ThreadListStream, {modules - threads, threads}});
  dump.Put(directory + sizeof(MINIDUMP_DIRECTORY),
           MINIDUMP_DIRECTORY{ModuleListStream, {memory_list - modules, modules}});
  // Without this entry the list's bytes are still in the dump, but no stream leads a reader to
  // them.
  if (plan.with_memory_list) {
    dump.Put(directory + 2 * sizeof(MINIDUMP_DIRECTORY),
             MINIDUMP_DIRECTORY{MemoryListStream, {end - memory_list, memory_list}});
  }
  return dump.bytes();
}
