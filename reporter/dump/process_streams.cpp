#include "dump/process_streams.h"

#include <dbghelp.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "dump/minidump_file.h"
#include "failure_codes.h"
#include "log/reporter_log.h"
#include "thread_description.h"
#include "unique_handle.h"

namespace {

using minidump::ReadAt;
using minidump::ReadList;
using minidump::WriteAt;

// Bound on what a damaged dump could make this read; far above any real one.
constexpr uint32_t kMaxThreads = 65536;

// MINIDUMP_THREAD_NAME, which MinGW's dbghelp.h lacks: packed to 4 bytes as every minidump record.
#pragma pack(push, 4)
struct ThreadNameRecord {
  ULONG32 thread_id;
  ULONG64 name_rva;  // RVA64 of a MINIDUMP_STRING
};
struct AssertionRecord {
  uint16_t expression[kAssertionTextCharacters];
  uint16_t function[kAssertionTextCharacters];
  uint16_t file[kAssertionTextCharacters];
  uint32_t line;
  uint32_t type;
};
#pragma pack(pop)
static_assert(sizeof(ThreadNameRecord) == 12, "MINIDUMP_THREAD_NAME is 12 bytes");
static_assert(sizeof(AssertionRecord) == 776, "Breakpad's MDRawAssertionInfo is 776 bytes");

// Seconds between 1601-01-01 (FILETIME's start) and 1970-01-01 (time_t's), in 100 ns units.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

uint64_t FileTimeValue(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

template <typename Value>
void Append(std::vector<uint8_t>* bytes, const Value& value) {
  const auto* start = reinterpret_cast<const uint8_t*>(&value);
  bytes->insert(bytes->end(), start, start + sizeof value);
}

// The names of the dump's threads that have one: the stream's list, then each MINIDUMP_STRING.
bool AddThreadNames(HANDLE file, minidump::Streams* streams, ProcessStreamsResult* result) {
  std::vector<MINIDUMP_THREAD> threads;
  if (streams->thread_names >= 0 || streams->thread_list < 0 ||
      !ReadList(file, streams->directory[streams->thread_list].Location, kMaxThreads, &threads)) {
    return true;
  }
  std::vector<std::pair<ULONG32, std::wstring>> named;
  bool open_failure_logged = false;
  for (const MINIDUMP_THREAD& thread : threads) {
    const UniqueHandle handle(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread.ThreadId));
    if (!handle) {
      // A thread that ended since the dump has no name to give; said once per dump.
      if (!open_failure_logged) {
        ReporterLog(L"OpenThread failed for the host's thread %lu (%lu); it goes without a name.\n", thread.ThreadId,
                    GetLastError());
      }
      open_failure_logged = true;
      continue;
    }
    std::wstring name;
    const HRESULT described = threadname::DescriptionOf(handle.get(), &name);
    if (described == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) {
      ReporterLog(L"This system has no GetThreadDescription: the dump's threads go without names.\n");
      return true;
    }
    if (FAILED(described)) {
      ReporterLog(L"GetThreadDescription failed for the host's thread %lu (0x%08lX).\n", thread.ThreadId,
                  static_cast<unsigned long>(described));
      continue;
    }
    if (!name.empty()) named.emplace_back(thread.ThreadId, std::move(name));
  }
  if (named.empty()) return true;

  uint64_t offset = 0;
  if (!minidump::AppendOffset(file, &offset)) return false;
  std::vector<uint8_t> bytes;
  Append(&bytes, static_cast<ULONG32>(named.size()));
  uint64_t string_rva = offset + sizeof(ULONG32) + named.size() * sizeof(ThreadNameRecord);
  for (const auto& [id, name] : named) {
    Append(&bytes, ThreadNameRecord{id, string_rva});
    string_rva += (sizeof(ULONG32) + (name.size() + 1) * sizeof(wchar_t) + 3) & ~uint64_t{3};
  }
  for (const auto& [id, name] : named) {
    Append(&bytes, static_cast<ULONG32>(name.size() * sizeof(wchar_t)));
    for (const wchar_t c : name) Append(&bytes, static_cast<uint16_t>(c));
    Append(&bytes, uint16_t{0});
    bytes.resize((bytes.size() + 3) & ~size_t{3});
  }
  // Readers take the stream as the list alone; the names lie after it.
  const size_t list_size = sizeof(ULONG32) + named.size() * sizeof(ThreadNameRecord);
  if (!minidump::AppendStream(file, streams, ThreadNamesStream, offset, bytes, list_size)) return false;
  result->thread_names = static_cast<unsigned>(named.size());
  return true;
}

// The process times in the dump's misc info: set in the one it has, or in one appended.
bool AddProcessTimes(HANDLE process, HANDLE file, minidump::Streams* streams, ProcessStreamsResult* result) {
  MINIDUMP_MISC_INFO misc = {};
  const bool present = streams->misc_info >= 0;
  const MINIDUMP_LOCATION_DESCRIPTOR* location = present ? &streams->directory[streams->misc_info].Location : nullptr;
  if (present) {
    // A misc info too short to hold the times is left as it is.
    if (location->DataSize < sizeof misc || !ReadAt(file, location->Rva, &misc, sizeof misc) ||
        misc.SizeOfInfo < sizeof misc) {
      return true;
    }
    if ((misc.Flags1 & MINIDUMP_MISC1_PROCESS_TIMES) != 0) return true;
  }
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    ReporterLog(L"GetProcessTimes failed for the host (%lu); the dump goes without its process times.\n",
                GetLastError());
    return true;
  }
  const uint64_t created_value = FileTimeValue(created);
  if (created_value < kUnixEpochInFileTime) return true;
  misc.ProcessCreateTime = static_cast<ULONG32>((created_value - kUnixEpochInFileTime) / kFileTimeUnitsPerSecond);
  misc.ProcessUserTime = static_cast<ULONG32>(FileTimeValue(user) / kFileTimeUnitsPerSecond);
  misc.ProcessKernelTime = static_cast<ULONG32>(FileTimeValue(kernel) / kFileTimeUnitsPerSecond);
  misc.Flags1 |= MINIDUMP_MISC1_PROCESS_TIMES;
  if (present) {
    // The fields up to the process times are the ones every version of the record starts with.
    if (!WriteAt(file, location->Rva, &misc, sizeof misc)) return false;
  } else {
    misc.SizeOfInfo = sizeof misc;
    misc.Flags1 |= MINIDUMP_MISC1_PROCESS_ID;
    misc.ProcessId = GetProcessId(process);
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    Append(&bytes, misc);
    if (!minidump::AppendOffset(file, &offset) || !minidump::AppendStream(file, streams, MiscInfoStream, offset, bytes)) {
      return false;
    }
  }
  result->process_times = true;
  return true;
}

bool AddCrashReason(HANDLE file, minidump::Streams* streams, const std::wstring& reason, ProcessStreamsResult* result) {
  if (reason.empty()) return true;
  for (const MINIDUMP_DIRECTORY& entry : streams->directory) {
    if (entry.StreamType == kBreakpadAssertionStream) return true;
  }
  AssertionRecord assertion = {};
  for (size_t i = 0; i < reason.size() && i + 1 < kAssertionTextCharacters; ++i) {
    assertion.expression[i] = static_cast<uint16_t>(reason[i]);
  }
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  Append(&bytes, assertion);
  if (!minidump::AppendOffset(file, &offset) ||
      !minidump::AppendStream(file, streams, kBreakpadAssertionStream, offset, bytes)) {
    return false;
  }
  result->crash_reason = true;
  return true;
}

}  // namespace

std::wstring LauncherFailureReason(uint32_t code) {
  const char* name = LauncherFailureName(code);
  const wchar_t* words = LauncherFailureInWords(code);
  if (name == nullptr || words == nullptr) return {};
  wchar_t number[16];
  // The failure's number as the launcher's exit code table gives it: small codes in decimal.
  swprintf(number, sizeof number / sizeof number[0], code > 0xFFFF ? L"0x%08lX" : L"%lu", static_cast<unsigned long>(code));
  std::wstring reason = L"launcher failure ";
  reason += number;
  reason += L" ";
  for (const char* c = name; *c != '\0'; ++c) reason += static_cast<wchar_t>(*c);
  return reason + L": " + words;
}

ProcessStreamsResult AddProcessStreamsToDump(HANDLE process, HANDLE file, const std::wstring& crash_reason) {
  ProcessStreamsResult result;
  minidump::Streams streams;
  if (!minidump::ReadStreams(file, &streams)) return result;
  if (!AddThreadNames(file, &streams, &result) || !AddProcessTimes(process, file, &streams, &result) ||
      !AddCrashReason(file, &streams, crash_reason, &result)) {
    result.error = GetLastError();
  }
  return result;
}
