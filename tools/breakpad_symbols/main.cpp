// breakpad_symbols.exe: writes the Breakpad symbol file (.sym) of a 64-bit Windows program for
// crash servers that run Breakpad's processor (Socorro, Backtrace, Sentry).
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "pe_file.h"
#include "symbol_file.h"

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Larger than any program or symbols file this build makes, by far: a bound on what is read whole.
constexpr uintmax_t kLargestInput = uintmax_t{1} << 30;

void PrintUsage(FILE* stream) {
  fputs(
      "Usage: breakpad_symbols PROGRAM [SYMBOLS] --out FILE\n"
      "Writes the Breakpad symbol file of PROGRAM (a 64-bit .exe or .dll with a CodeView record):\n"
      "its functions and lines from SYMBOLS (its .debug file; PROGRAM itself when left out) and\n"
      "its stack unwinding rules from PROGRAM's unwind data.\n"
      "Exit codes: 0 written, 1 failed, 2 usage error.\n",
      stream);
}

std::string Narrow(const std::filesystem::path& path) { return path.u8string(); }

bool ReadWhole(const std::filesystem::path& path, std::string* bytes) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kLargestInput) {
    fprintf(stderr, "breakpad_symbols: cannot read %s%s\n", Narrow(path).c_str(), error ? "" : " (too large)");
    return false;
  }
  // One read of the size asked for: a symbols file is tens of megabytes, too many for a copy
  // character by character.
  std::ifstream file(path, std::ios::binary);
  bytes->resize(static_cast<size_t>(size));
  file.read(bytes->data(), static_cast<std::streamsize>(size));
  bytes->resize(static_cast<size_t>(file.gcount()));
  if (file.bad() || (!file && !file.eof())) {
    fprintf(stderr, "breakpad_symbols: cannot read %s\n", Narrow(path).c_str());
    return false;
  }
  return true;
}

bool Load(const std::filesystem::path& path, breakpad_symbols::PeFile* image) {
  std::string bytes;
  std::string error;
  if (!ReadWhole(path, &bytes)) return false;
  if (!image->Parse(std::move(bytes), &error)) {
    fprintf(stderr, "breakpad_symbols: %s: %s\n", Narrow(path).c_str(), error.c_str());
    return false;
  }
  return true;
}

// Written beside the target first and renamed over it: a build never sees half a file.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  temporary += ".partial";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file) {
      fprintf(stderr, "breakpad_symbols: cannot write %s\n", Narrow(temporary).c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    fprintf(stderr, "breakpad_symbols: cannot rename %s: %s\n", Narrow(temporary).c_str(), error.message().c_str());
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::filesystem::path inputs[2];
  int input_count = 0;
  std::filesystem::path output;
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--help") == 0) {
      PrintUsage(stdout);
      return kExitWritten;
    }
    if (wcscmp(argv[i], L"--out") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else if (argv[i][0] != L'-' && input_count < 2) {
      inputs[input_count++] = argv[i];
    } else {
      PrintUsage(stderr);
      return kExitUsage;
    }
  }
  if (input_count == 0 || output.empty()) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  breakpad_symbols::PeFile program;
  breakpad_symbols::PeFile symbols;
  if (!Load(inputs[0], &program) || (input_count == 2 && !Load(inputs[1], &symbols))) return kExitFailed;
  std::string text;
  std::string error;
  if (!breakpad_symbols::WriteSymbolFile(program, input_count == 2 ? &symbols : nullptr,
                                         Narrow(inputs[0].filename()), &text, &error)) {
    fprintf(stderr, "breakpad_symbols: %s: %s\n", Narrow(inputs[0]).c_str(), error.c_str());
    return kExitFailed;
  }
  if (!error.empty()) fprintf(stderr, "breakpad_symbols: warning: %s: %s\n", Narrow(inputs[0]).c_str(), error.c_str());
  return WriteWhole(output, text) ? kExitWritten : kExitFailed;
}
