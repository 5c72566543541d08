#include "breakpad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "test_files.h"
#include "unix_links.h"

#ifndef BREAKPAD_STACKWALK
#error "BREAKPAD_STACKWALK names minidump_stackwalk"
#endif

namespace testfiles {
namespace {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '|')) fields.push_back(field);
  return fields;
}

}  // namespace

std::string BreakpadStackwalkPath() { return BREAKPAD_STACKWALK; }

namespace {

// Runs Breakpad's `tool` on `dump` with `options`; all it printed, standard error included.
std::string RunBreakpadTool(const std::string& tool, const std::wstring& dump, const std::string& options) {
  static std::atomic<unsigned> counter{0};
  // In the case's own folder, never beside the dump in a report folder of the product's.
  const std::wstring folder = TestFolderPath(L"-breakpad");
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring out = folder + L"\\stackwalk-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(counter++) + L".txt";
  const std::string unix_dump = UnixPath(dump), unix_out = UnixPath(out);
  if (unix_dump.empty() || unix_out.empty()) return {};
  // Written beside its name and renamed whole, so that a reader never sees it half written.
  const std::string command = ShellQuote(tool) + " " + options + " " + ShellQuote(unix_dump) +
                              " >" + ShellQuote(unix_out + ".part") + " 2>&1; mv " + ShellQuote(unix_out + ".part") +
                              " " + ShellQuote(unix_out);
  if (!RunUnixShell(command)) return {};
  std::string printed = ReadAll(out);
  DeleteFileW(out.c_str());
  return printed;
}

}  // namespace

std::string BreakpadStackwalk(const std::wstring& dump, const std::string& options) {
  return RunBreakpadTool(BreakpadStackwalkPath(), dump, options);
}

std::string BreakpadMinidumpDump(const std::wstring& dump) {
  const std::string stackwalk = BreakpadStackwalkPath();
  return RunBreakpadTool(stackwalk.substr(0, stackwalk.find_last_of('/') + 1) + "minidump_dump", dump, "");
}

std::vector<std::string> BreakpadErrorLines(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find(": ERROR: ") != std::string::npos) errors.push_back(line);
  }
  return errors;
}

std::vector<BreakpadModule> BreakpadModules(const std::string& machine_output) {
  std::vector<BreakpadModule> modules;
  std::istringstream in(machine_output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Module|", 0) != 0) continue;
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() < 5) continue;
    modules.push_back(BreakpadModule{fields[1], fields[3], fields[4]});
  }
  return modules;
}

BreakpadProcessView BreakpadProcess(const std::string& output) {
  BreakpadProcessView view;
  std::istringstream in(output);
  // What follows `label` (and the blanks after it) on `line`, when the line starts with it.
  auto after = [](const std::string& line, const char* label, std::string* value) {
    if (line.rfind(label, 0) != 0) return false;
    const size_t start = line.find_first_not_of(' ', std::strlen(label));
    *value = start == std::string::npos ? std::string() : line.substr(start);
    return true;
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("INFO: Looking at thread ") != std::string::npos) {
      const size_t open = line.find(" name [");
      view.thread_names.push_back(open == std::string::npos ? std::string()
                                                            : line.substr(open + 7, line.rfind(']') - open - 7));
      continue;
    }
    if (after(line, "Assertion:", &view.assertion) || after(line, "Process uptime:", &view.uptime) ||
        after(line, "Crash reason:", &view.crash_reason)) {
      continue;
    }
  }
  return view;
}

BreakpadModule ProgramDebugIdentity(const std::wstring& path) {
  BreakpadModule identity;
  const size_t slash = path.find_last_of(L"\\/");
  identity.code_file = Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
  const std::string image = ReadAll(path);
  auto at = [&](size_t offset, size_t size) { return offset <= image.size() && size <= image.size() - offset; };
  IMAGE_DOS_HEADER dos = {};
  if (!at(0, sizeof dos)) return identity;
  std::memcpy(&dos, image.data(), sizeof dos);
  IMAGE_NT_HEADERS64 nt = {};
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 || !at(dos.e_lfanew, sizeof nt)) return identity;
  std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG) {
    return identity;
  }
  const IMAGE_DATA_DIRECTORY directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  // The directory's RVA, as a file offset through the section that holds it.
  const size_t sections = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  size_t directory_offset = 0;
  for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section = {};
    if (!at(sections + i * sizeof section, sizeof section)) return identity;
    std::memcpy(&section, image.data() + sections + i * sizeof section, sizeof section);
    if (directory.VirtualAddress >= section.VirtualAddress &&
        directory.VirtualAddress < section.VirtualAddress + section.SizeOfRawData) {
      directory_offset = section.PointerToRawData + (directory.VirtualAddress - section.VirtualAddress);
    }
  }
  if (directory_offset == 0) return identity;
  for (size_t i = 0; i < directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    IMAGE_DEBUG_DIRECTORY entry = {};
    if (!at(directory_offset + i * sizeof entry, sizeof entry)) return identity;
    std::memcpy(&entry, image.data() + directory_offset + i * sizeof entry, sizeof entry);
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < 25 || !at(entry.PointerToRawData, entry.SizeOfData) ||
        image.compare(entry.PointerToRawData, 4, "RSDS") != 0) {
      continue;
    }
    GUID guid = {};
    DWORD age = 0;
    std::memcpy(&guid, image.data() + entry.PointerToRawData + 4, sizeof guid);
    std::memcpy(&age, image.data() + entry.PointerToRawData + 20, sizeof age);
    const std::string name(image.c_str() + entry.PointerToRawData + 24);
    char id[64] = {};
    std::snprintf(id, sizeof id, "%08lX%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%lx", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7], age);
    identity.debug_id = id;
    const size_t name_slash = name.find_last_of("\\/");
    identity.debug_file = name_slash == std::string::npos ? name : name.substr(name_slash + 1);
    return identity;
  }
  return identity;
}

void ExpectReadByBreakpad(const std::wstring& dump, const std::vector<std::wstring>& programs) {
  const std::string output = BreakpadStackwalk(dump, "-m");
  ASSERT_FALSE(output.empty()) << "minidump_stackwalk printed nothing for " << Narrow(dump) << " (is "
                               << BreakpadStackwalkPath() << " there? scripts/lib/common.sh: ensure_crash_tools)";
  for (const std::string& line : BreakpadErrorLines(output)) ADD_FAILURE() << line;
  const std::vector<BreakpadModule> modules = BreakpadModules(output);
  for (const std::wstring& program : programs) {
    const BreakpadModule own = ProgramDebugIdentity(program);
    const BreakpadModule* listed = nullptr;
    for (const BreakpadModule& module : modules) {
      if (CompareStringOrdinal(Widen(module.code_file).c_str(), -1, Widen(own.code_file).c_str(), -1, TRUE) ==
          CSTR_EQUAL) {
        listed = &module;
      }
    }
    if (listed == nullptr) {
      ADD_FAILURE() << own.code_file << " is not in the dump's module list:\n" << output;
      continue;
    }
    EXPECT_EQ(listed->debug_file, own.debug_file) << own.code_file;
    EXPECT_EQ(listed->debug_id, own.debug_id) << own.code_file;
  }
}

}  // namespace testfiles
