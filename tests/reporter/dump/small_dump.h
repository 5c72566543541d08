// Small dumps made up in memory for the readers and rewriters of a dump: what a dump of this process
// holds, reduced to what the unwind data depends on: one thread with its instruction pointer and its
// stack, this program's module and a memory list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A record's bytes, as a dump holds it.
template <typename Record>
std::string Bytes(const Record& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The record at `offset` of a dump's bytes; zeros where the dump is too short for it.
template <typename Record>
Record At(const std::string& bytes, size_t offset) {
  Record record = {};
  if (offset + sizeof record <= bytes.size()) std::memcpy(&record, bytes.data() + offset, sizeof record);
  return record;
}

constexpr uint64_t kStackAddress = 0x10000000;  // where the made-up thread's stack says it lay

struct HeldMemory {
  uint64_t address;
  std::string bytes;
};

struct ModuleSpan {
  uint64_t base;
  uint32_t size;
};

uint64_t ImageBase();  // this test program's module
uint32_t ImageSize();

struct DumpPlan {
  uint32_t thread_id = 1;
  uint64_t instruction_pointer = 0;
  std::vector<uint64_t> stack;
  bool with_memory_list = true;
  std::vector<HeldMemory> held;  // memory besides the stack
  std::vector<ModuleSpan> modules = {{ImageBase(), ImageSize()}};
};

// The dump's bytes: header, directory (thread list, module list, then the memory list if planned),
// the thread's context and stack, the modules, the held memory and the memory list.
std::string BuildDump(const DumpPlan& plan);
