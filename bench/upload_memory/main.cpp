// The reporter's memory while it delivers a report: a report written once by the real reporter
// for crash_test_host's access violation, then planted as a pending old report with files of the
// sizes asked beside its minidump, and delivered by a reporter started with the old-crashes switch.
//
// Method. The reporter's peak working set (PeakWorkingSetSize, which only grows) is read from
// outside every 10 ms until it ends; the crash server holds its answer a second, so that the
// reading taken while the body is out holds the peak of its making. Each case gets its own
// settings file (max_bytes) beside its own copy of the reporter.
//
// Output: one line "PEAK <case> <bytes> <alone>" per case (alone: 1 when the minidump went alone).
//   upload_memory_bench --reporter PATH --work FOLDER --port N
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "path_text.h"

namespace {

using bench::ReadAll;

constexpr DWORD kGuardMs = 600000;  // a run that hangs ends the benchmark
constexpr DWORD kPollMs = 10;
constexpr wchar_t kSeedTimeCode[] = L"20240105-070809004";

bool WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                    written == bytes.size());
  CloseHandle(file);
  return ok;
}

// A file of `size` bytes: sparse (its length set, nothing written), or of data that does not compress.
bool MakeFile(const std::wstring& path, uint64_t size, bool sparse) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  if (sparse) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  } else {
    std::vector<unsigned char> piece(1 << 20);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t left = size; ok && left > 0;) {
      for (unsigned char& byte : piece) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state);
      }
      const DWORD chunk = static_cast<DWORD>(left < piece.size() ? left : piece.size());
      DWORD written = 0;
      ok = WriteFile(file, piece.data(), chunk, &written, nullptr) && written == chunk;
      left -= chunk;
    }
  }
  CloseHandle(file);
  return ok;
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  const size_t at = text->find(from);
  if (at == std::string::npos) {
    std::fprintf(stderr, "the seed manifest has no %s\n", from.c_str());
    std::exit(1);
  }
  text->replace(at, from.size(), to);
}

struct Run {
  SIZE_T peak = 0;
  std::string log;
};

// One host with its reporter: started, let go, its reporter's peak working set read until it ends.
Run RunHost(const std::wstring& bin, const std::wstring& reporter, const std::wstring& case_folder,
            const std::wstring& time_code, const std::wstring& flags) {
  Run result;
  result.log = bench::RunCrashHost(
      bin, reporter, case_folder, time_code, L"upload-memory-bench", L"--build development " + flags,
      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, [&](HANDLE process) {
        if (process == nullptr) return;
        for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kGuardMs;) {
          PROCESS_MEMORY_COUNTERS counters = {};
          counters.cb = sizeof counters;
          if (GetProcessMemoryInfo(process, &counters, sizeof counters) && counters.PeakWorkingSetSize > result.peak) {
            result.peak = counters.PeakWorkingSetSize;
          }
          if (WaitForSingleObject(process, kPollMs) == WAIT_OBJECT_0) break;
        }
      });
  if (result.log.empty()) std::exit(1);
  return result;
}

std::wstring Argument(int count, wchar_t** arguments, const wchar_t* name) {
  for (int i = 1; i + 1 < count; ++i) {
    if (std::wstring(arguments[i]) == name) return arguments[i + 1];
  }
  return L"";
}

struct Case {
  const wchar_t* name;
  std::vector<std::pair<uint64_t, bool>> files;  // sizes, sparse
  uint64_t max_bytes;
};

}  // namespace

int wmain(int count, wchar_t** arguments) {
  const std::wstring reporter_source = Argument(count, arguments, L"--reporter");
  const std::wstring work = Argument(count, arguments, L"--work");
  const std::wstring port = Argument(count, arguments, L"--port");
  if (reporter_source.empty() || work.empty() || port.empty()) {
    std::fprintf(stderr, "usage: upload_memory_bench --reporter PATH --work FOLDER --port N\n");
    return 2;
  }
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::wstring bin = pathtext::Parent(own);
  CreateDirectoryW(work.c_str(), nullptr);

  // The seed: a real report, kept without consent.
  const std::wstring install = work + L"\\install";
  CreateDirectoryW(install.c_str(), nullptr);
  const std::wstring reporter = install + L"\\bootstrappercrashhandler.exe";
  const std::wstring ini = install + L"\\bootstrappercrashhandler.ini";
  if (!CopyFileW(reporter_source.c_str(), reporter.c_str(), FALSE)) {
    std::fprintf(stderr, "the reporter could not be copied (%lu)\n", GetLastError());
    return 1;
  }
  DeleteFileW(ini.c_str());
  const std::wstring seed = work + L"\\seed";
  RunHost(bin, reporter, seed, kSeedTimeCode, L"--mode crash --no-upload");
  const std::wstring seed_report = seed + L"\\crash_reports\\" + kSeedTimeCode;
  std::string manifest = ReadAll(seed_report + L"\\manifest.json");
  const std::string dump = ReadAll(seed_report + L"\\minidump.dmp");
  if (manifest.empty() || dump.empty()) {
    std::fprintf(stderr, "the seed report was not written\n");
    return 1;
  }
  Replace(&manifest, "\"decision\": \"no_consent\"", "\"decision\": \"send\"");
  Replace(&manifest, "\"outcome\": \"not_sent\"", "\"outcome\": \"pending\"");
  const size_t files_at = manifest.find("\"files\": [");
  const size_t files_end = manifest.find(']', files_at);
  if (files_at == std::string::npos || files_end == std::string::npos) {
    std::fprintf(stderr, "the seed manifest lists no files\n");
    return 1;
  }

  const uint64_t kMiB = 1ull << 20;
  const Case cases[] = {
      {L"small", {{1 * kMiB, false}}, 20 * kMiB},
      {L"sparse", {{1024 * kMiB, true}, {1024 * kMiB, true}}, 20 * kMiB},
      {L"small-wide", {{1 * kMiB, false}}, 200 * kMiB},
      {L"hundred", {{100 * kMiB, false}}, 200 * kMiB},
  };
  int number = 0;
  for (const Case& c : cases) {
    ++number;
    const std::wstring case_folder = work + L"\\" + c.name;
    const std::wstring report = case_folder + L"\\crash_reports\\" + kSeedTimeCode;
    CreateDirectoryW(case_folder.c_str(), nullptr);
    CreateDirectoryW((case_folder + L"\\crash_reports").c_str(), nullptr);
    CreateDirectoryW(report.c_str(), nullptr);
    std::string listed;
    for (size_t i = 0; i < c.files.size(); ++i) {
      const std::string name = "file" + std::to_string(i + 1) + ".bin";
      if (!MakeFile(report + L"\\" + std::wstring(name.begin(), name.end()), c.files[i].first, c.files[i].second)) {
        std::fprintf(stderr, "the file %s could not be made (%lu)\n", name.c_str(), GetLastError());
        return 1;
      }
      listed += std::string(i == 0 ? "" : ",") + "{\"file\": \"" + name + "\", \"copied\": true}";
    }
    std::string text = manifest;
    text.replace(files_at, files_end + 1 - files_at, "\"files\": [" + listed + "]");
    if (!WriteAll(report + L"\\minidump.dmp", dump) || !WriteAll(report + L"\\manifest.json", text)) {
      std::fprintf(stderr, "the report could not be planted\n");
      return 1;
    }
    const std::string settings = "[upload]\r\nurl=http://127.0.0.1:" + std::string(port.begin(), port.end()) +
                                 "/submit\r\ntimeout_s=120\r\ndeadline_s=300\r\nmax_bytes=" +
                                 std::to_string(c.max_bytes) + "\r\ngzip=1\r\n";
    if (!WriteAll(ini, settings)) return 1;
    const Run run = RunHost(bin, reporter, case_folder, L"20240106-00000000" + std::to_wstring(number),
                            L"--mode exit --old-crashes");
    if (run.log.find("The crash server answered 200") == std::string::npos) {
      std::fprintf(stderr, "%ls: no delivery in the reporter's log:\n%s\n", c.name, run.log.c_str());
      return 1;
    }
    const bool alone = run.log.find("the minidump alone") != std::string::npos;
    std::printf("PEAK %ls %llu %d\n", c.name, static_cast<unsigned long long>(run.peak), alone ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}
