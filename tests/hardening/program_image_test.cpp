// The shipped programs as built, read from their PE headers: marked TERMINAL_SERVER_AWARE (with ASLR
// and DEP), an embedded asInvoker manifest naming the supported systems, static imports of KnownDLLs
// alone (every other system DLL is loaded from the system folder after the entry point restricted
// the DLL search), stack-protector and fortified-call checks linked in, and in a release build
// stripped, with their symbols in a file of their own that the program names; a CodeView record
// naming the program's PDB and a version resource in each.
#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

// Present as KnownDLLs on every Windows the launcher supports (7 to 11): the loader maps them from
// the system folder whatever lies beside the program.
const std::set<std::string> kKnownDlls = {
    "advapi32.dll", "comdlg32.dll", "gdi32.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll",
    "msctf.dll",    "msvcrt.dll",   "normaliz.dll", "nsi.dll",    "ole32.dll",    "oleaut32.dll",
    "psapi.dll",    "rpcrt4.dll",   "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "ws2_32.dll"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(tolower(c)); });
  return text;
}

// One PE image read whole, with the few look-ups the checks need. Every read is bounds-checked:
// a damaged file fails the case instead of the test program.
class PeImage {
 public:
  explicit PeImage(std::string bytes) : bytes_(std::move(bytes)) {
    uint32_t pe = 0;
    if (!Read(0x3C, &pe)) return;
    uint32_t signature = 0;
    if (!Read(pe, &signature) || signature != IMAGE_NT_SIGNATURE) return;
    if (!Read(pe + 4, &file_)) return;
    const size_t optional = pe + 4 + sizeof(IMAGE_FILE_HEADER);
    if (!Read(optional, &optional_) || optional_.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return;
    const size_t sections = optional + file_.SizeOfOptionalHeader;
    for (WORD i = 0; i < file_.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section = {};
      if (!Read(sections + i * sizeof section, &section)) return;
      sections_.push_back(section);
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }
  const IMAGE_FILE_HEADER& file_header() const { return file_; }
  const IMAGE_OPTIONAL_HEADER64& optional_header() const { return optional_; }

  // Section names, long ones ("/<offset>") looked up in the string table after the symbols.
  std::vector<std::string> SectionNames() const {
    std::vector<std::string> names;
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      std::string name(reinterpret_cast<const char*>(section.Name), strnlen(reinterpret_cast<const char*>(section.Name), 8));
      if (name.size() > 1 && name[0] == '/') name = StringTableEntry(std::stoul(name.substr(1)));
      names.push_back(name);
    }
    return names;
  }

  // The bytes of the section named `name`; empty when there is none.
  std::string SectionBytes(const std::string& name) const {
    const std::vector<std::string> names = SectionNames();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != name) continue;
      const IMAGE_SECTION_HEADER& section = sections_[i];
      if (section.PointerToRawData + static_cast<uint64_t>(section.SizeOfRawData) > bytes_.size()) return {};
      return bytes_.substr(section.PointerToRawData, section.SizeOfRawData);
    }
    return {};
  }

  // The names of the COFF symbol table (empty for an image without one).
  std::vector<std::string> SymbolNames() const {
    std::vector<std::string> names;
    const size_t table = file_.PointerToSymbolTable;
    for (DWORD i = 0; table != 0 && i < file_.NumberOfSymbols; ++i) {
      IMAGE_SYMBOL symbol = {};
      if (!Read(table + i * IMAGE_SIZEOF_SYMBOL, &symbol, IMAGE_SIZEOF_SYMBOL)) break;
      if (symbol.N.Name.Short != 0) {
        names.emplace_back(reinterpret_cast<const char*>(symbol.N.ShortName), strnlen(reinterpret_cast<const char*>(symbol.N.ShortName), 8));
      } else {
        names.push_back(StringTableEntry(symbol.N.Name.Long));
      }
      i += symbol.NumberOfAuxSymbols;
    }
    return names;
  }

  // The DLL names of the import directory, or of the delay-import directory.
  std::vector<std::string> ImportedDlls(bool delayed) const {
    std::vector<std::string> names;
    const IMAGE_DATA_DIRECTORY& directory =
        optional_.DataDirectory[delayed ? IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT : IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return names;
    const size_t entry_size = delayed ? sizeof(IMAGE_DELAYLOAD_DESCRIPTOR) : sizeof(IMAGE_IMPORT_DESCRIPTOR);
    for (size_t at = Offset(directory.VirtualAddress); at != 0; at += entry_size) {
      DWORD name_rva = 0;
      if (delayed) {
        IMAGE_DELAYLOAD_DESCRIPTOR entry = {};
        if (!Read(at, &entry) || entry.DllNameRVA == 0) break;
        name_rva = entry.DllNameRVA;
      } else {
        IMAGE_IMPORT_DESCRIPTOR entry = {};
        if (!Read(at, &entry) || entry.Name == 0) break;
        name_rva = entry.Name;
      }
      names.push_back(CString(Offset(name_rva)));
    }
    return names;
  }

  // The names of the functions imported by name from every DLL of the import directory.
  std::vector<std::string> ImportedFunctions() const {
    std::vector<std::string> names;
    const IMAGE_DATA_DIRECTORY& directory = optional_.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return names;
    for (size_t at = Offset(directory.VirtualAddress); at != 0; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      IMAGE_IMPORT_DESCRIPTOR entry = {};
      if (!Read(at, &entry) || entry.Name == 0) break;
      const DWORD thunks = entry.OriginalFirstThunk != 0 ? entry.OriginalFirstThunk : entry.FirstThunk;
      for (size_t thunk = Offset(thunks); thunk != 0; thunk += sizeof(uint64_t)) {
        uint64_t value = 0;
        if (!Read(thunk, &value) || value == 0) break;
        if ((value & IMAGE_ORDINAL_FLAG64) == 0) names.push_back(CString(Offset(static_cast<DWORD>(value)) + 2));
      }
    }
    return names;
  }

  // The manifest resource (type 24) that the loader reads at process creation (id 1); empty when missing.
  std::string Manifest() const {
    const IMAGE_DATA_DIRECTORY& directory = optional_.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    const size_t root = Offset(directory.VirtualAddress);
    if (directory.VirtualAddress == 0 || root == 0) return {};
    // Three levels: type, name, language. The first language of the wanted type and name.
    size_t node = root;
    for (const DWORD wanted : {24ul, 1ul, 0ul}) {
      IMAGE_RESOURCE_DIRECTORY level = {};
      if (!Read(node, &level)) return {};
      const size_t count = static_cast<size_t>(level.NumberOfNamedEntries) + level.NumberOfIdEntries;
      bool found = false;
      for (size_t i = 0; i < count && !found; ++i) {
        IMAGE_RESOURCE_DIRECTORY_ENTRY entry = {};
        if (!Read(node + sizeof level + i * sizeof entry, &entry)) return {};
        if (wanted != 0 && (entry.NameIsString || entry.Id != wanted)) continue;
        found = true;
        if (entry.DataIsDirectory) {
          node = root + entry.OffsetToDirectory;
        } else {
          IMAGE_RESOURCE_DATA_ENTRY data = {};
          if (!Read(root + entry.OffsetToData, &data)) return {};
          const size_t at = Offset(data.OffsetToData);
          if (at == 0 || at + static_cast<uint64_t>(data.Size) > bytes_.size()) return {};
          return bytes_.substr(at, data.Size);
        }
      }
      if (!found) return {};
    }
    return {};
  }

  // True when the debug directory holds a CodeView record (the PDB's name and signature).
  bool HasCodeViewRecord() const { return !CodeViewPdbName().empty(); }

  // The PDB name of the debug directory's RSDS record; empty when there is none.
  std::string CodeViewPdbName() const {
    const IMAGE_DATA_DIRECTORY& directory = optional_.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const size_t at = Offset(directory.VirtualAddress);
    for (size_t i = 0; at != 0 && i < directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
      IMAGE_DEBUG_DIRECTORY entry = {};
      if (!Read(at + i * sizeof entry, &entry) || entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
      // "RSDS", the GUID (16 bytes), the age (4), the PDB's name.
      char signature[4] = {};
      constexpr size_t kNameAt = 4 + 16 + 4;
      if (entry.SizeOfData <= kNameAt || !Read(entry.PointerToRawData, &signature) ||
          memcmp(signature, "RSDS", 4) != 0 || entry.PointerToRawData + static_cast<uint64_t>(entry.SizeOfData) > bytes_.size()) {
        continue;
      }
      const char* name = bytes_.data() + entry.PointerToRawData + kNameAt;
      return std::string(name, strnlen(name, entry.SizeOfData - kNameAt));
    }
    return {};
  }

 private:
  template <typename T>
  bool Read(size_t offset, T* out, size_t size = sizeof(T)) const {
    if (offset + size > bytes_.size() || offset + size < offset) return false;
    memcpy(out, bytes_.data() + offset, size);
    return true;
  }

  // The file offset of an address relative to the image base; 0 when no section holds it.
  size_t Offset(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      if (rva >= section.VirtualAddress && rva < section.VirtualAddress + section.SizeOfRawData) {
        return section.PointerToRawData + (rva - section.VirtualAddress);
      }
    }
    return 0;
  }

  std::string CString(size_t offset) const {
    if (offset == 0 || offset >= bytes_.size()) return {};
    return std::string(bytes_.c_str() + offset, strnlen(bytes_.c_str() + offset, bytes_.size() - offset));
  }

  std::string StringTableEntry(size_t offset) const {
    const size_t table = file_.PointerToSymbolTable + static_cast<size_t>(file_.NumberOfSymbols) * IMAGE_SIZEOF_SYMBOL;
    return file_.PointerToSymbolTable == 0 ? std::string() : CString(table + offset);
  }

  std::string bytes_;
  bool valid_ = false;
  IMAGE_FILE_HEADER file_ = {};
  IMAGE_OPTIONAL_HEADER64 optional_ = {};
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

struct ShippedProgram {
  const char* name;
  const wchar_t* file;     // in build/bin
  const wchar_t* symbols;  // its symbols file without the suffix, in build/bin
  const wchar_t* description;  // its version resource's FileDescription
};

void PrintTo(const ShippedProgram& program, std::ostream* out) { *out << program.name; }

class ProgramImageTest : public testing::TestWithParam<ShippedProgram> {
 protected:
  std::wstring Path(const wchar_t* file) const { return testfiles::ProgramFolder() + L"\\" + file; }
  PeImage Image() const { return PeImage(testfiles::ReadAll(Path(GetParam().file))); }
};

TEST_P(ProgramImageTest, IsTerminalServerAwareWithAslrAndDep) {
  const PeImage image = Image();
  ASSERT_TRUE(image.valid());
  const WORD flags = image.optional_header().DllCharacteristics;
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE) << std::hex << flags;
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << std::hex << flags;
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA) << std::hex << flags;
  EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << std::hex << flags;
}

TEST_P(ProgramImageTest, EmbedsAnAsInvokerManifestWithTheSupportedSystems) {
  const PeImage image = Image();
  ASSERT_TRUE(image.valid());
  const std::string manifest = image.Manifest();
  ASSERT_FALSE(manifest.empty());
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos) << manifest;
  for (const char* system : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(system), std::string::npos) << system;
  }
  // Nothing that would change how the program runs.
  for (const char* setting : {"dpiAware", "longPathAware", "activeCodePage", "heapType", "requireAdministrator"}) {
    EXPECT_EQ(manifest.find(setting), std::string::npos) << setting;
  }
}

TEST_P(ProgramImageTest, ImportsOnlyKnownDlls) {
  const PeImage image = Image();
  ASSERT_TRUE(image.valid());
  const std::vector<std::string> imports = image.ImportedDlls(false);
  EXPECT_FALSE(imports.empty());
  for (const std::string& dll : imports) EXPECT_EQ(kKnownDlls.count(Lower(dll)), 1u) << dll << " is no KnownDLL";
  // A delay-loaded DLL is resolved at its first call, after the entry point restricted the search;
  // only those the programs are known to use that way.
  for (const std::string& dll : image.ImportedDlls(true)) {
    EXPECT_TRUE(Lower(dll) == "bcrypt.dll" || Lower(dll) == "dbghelp.dll" || Lower(dll) == "winhttp.dll") << dll;
  }
}

// libssp's guard comes from CryptAcquireContext before main, which loads rsaenh.dll and with it
// bcrypt.dll through the default search: the programs take their guard from kernel32 alone.
TEST_P(ProgramImageTest, AsksNoCryptographicProviderForItsStackGuard) {
  const PeImage image = Image();
  ASSERT_TRUE(image.valid());
  const std::vector<std::string> functions = image.ImportedFunctions();
  EXPECT_FALSE(functions.empty());
  for (const std::string& function : functions) EXPECT_NE(function.rfind("CryptAcquireContext", 0), 0u) << function;
}

TEST_P(ProgramImageTest, IsStrippedAndNamesItsSymbolsFile) {
  if (!BOOTSTRAPPER_STRIPPED) GTEST_SKIP() << "a debug build keeps its symbols";
  const PeImage image = Image();
  ASSERT_TRUE(image.valid());
  for (const std::string& section : image.SectionNames()) {
    EXPECT_NE(section.rfind(".debug_", 0), 0u) << section;
  }
  // At most the entry points' names stay (see cmake/hardening.cmake).
  for (const std::string& symbol : image.SymbolNames()) {
    EXPECT_TRUE(symbol == "wWinMain" || symbol == "wmain") << symbol;
  }
  const std::string link = image.SectionBytes(".gnu_debuglink");
  if (link.empty()) {
    EXPECT_TRUE(image.HasCodeViewRecord()) << "neither a debug link nor a PDB record";
    EXPECT_TRUE(testfiles::Exists(Path((std::wstring(GetParam().symbols) + L".pdb").c_str())));
    return;
  }
  const std::string symbols = testfiles::Narrow(GetParam().symbols) + ".debug";
  EXPECT_EQ(std::string(link.c_str()), symbols);
  EXPECT_TRUE(testfiles::Exists(Path((std::wstring(GetParam().symbols) + L".debug").c_str())));
}

// The stack protector at work: code that loads the guard through its reference (".refptr"), the
// guard, and the failure paths of the stack protector and of a fortified call. Read from the GNU
// symbols file of a stripped program, or from the program's own symbol table.
TEST_P(ProgramImageTest, CallsTheStackProtectorAndFortifiedChecks) {
  const std::wstring symbols_path = Path((std::wstring(GetParam().symbols) + L".debug").c_str());
  const PeImage symbols(testfiles::ReadAll(testfiles::Exists(symbols_path) ? symbols_path : Path(GetParam().file)));
  ASSERT_TRUE(symbols.valid());
  const std::vector<std::string> names = symbols.SymbolNames();
  if (names.size() <= 2 && !testfiles::Exists(symbols_path)) GTEST_SKIP() << "no symbol table here (a PDB build)";
  const std::set<std::string> found(names.begin(), names.end());
  for (const char* check : {".refptr.__stack_chk_guard", "__stack_chk_guard", "__stack_chk_fail", "__chk_fail"}) {
    EXPECT_EQ(found.count(check), 1u) << check;
  }
}

// Crash servers find a program's symbols by the PDB name and id of this record (the dump carries it).
TEST_P(ProgramImageTest, NamesItsPdbInACodeViewRecord) {
  const PeImage image = Image();
  ASSERT_TRUE(image.valid());
  const std::string name = image.CodeViewPdbName();
  const size_t slash = name.find_last_of("\\/");
  EXPECT_EQ(slash == std::string::npos ? name : name.substr(slash + 1), testfiles::Narrow(GetParam().symbols) + ".pdb");
}

// A string of the version resource's US English, UTF-16 block.
std::wstring VersionString(const std::vector<unsigned char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), wcsnlen(static_cast<const wchar_t*>(value), length));
}

// The version resource of the file at `path`, whole; empty when it has none.
std::vector<unsigned char> VersionInfo(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  std::vector<unsigned char> info(size);
  if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data())) info.clear();
  return info;
}

// Its fixed part, or null.
const VS_FIXEDFILEINFO* FixedVersion(const std::vector<unsigned char>& info) {
  void* value = nullptr;
  UINT length = 0;
  if (info.empty() || !VerQueryValueW(info.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return nullptr;
  }
  return static_cast<const VS_FIXEDFILEINFO*>(value);
}

TEST_P(ProgramImageTest, CarriesTheProjectsVersionAndNamesInAVersionResource) {
  const std::vector<unsigned char> info = VersionInfo(Path(GetParam().file));
  ASSERT_FALSE(info.empty()) << "no version resource";
  const VS_FIXEDFILEINFO* fixed = FixedVersion(info);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD high = MAKELONG(BOOTSTRAPPER_VERSION_MINOR, BOOTSTRAPPER_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, BOOTSTRAPPER_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(VersionString(info, L"FileVersion"), BOOTSTRAPPER_VERSION);
  EXPECT_EQ(VersionString(info, L"ProductVersion"), BOOTSTRAPPER_VERSION);
  EXPECT_EQ(VersionString(info, L"CompanyName"), BOOTSTRAPPER_COMPANY_NAME);
  EXPECT_EQ(VersionString(info, L"ProductName"), BOOTSTRAPPER_PRODUCT_NAME);
  EXPECT_EQ(VersionString(info, L"FileDescription"), GetParam().description);
  EXPECT_EQ(VersionString(info, L"OriginalFilename"), GetParam().file);
}

// The sample driver's resource says what it is: a system driver, of the project's version.
TEST(SampleDriverImageTest, IsMarkedAsASystemDriverInItsVersionResource) {
#ifndef BOOTSTRAPPER_SAMPLE_DRIVER
  GTEST_SKIP() << "this build makes no sample driver";
#endif
  const std::vector<unsigned char> info = VersionInfo(testfiles::ProgramFolder() + L"\\sample_driver.sys");
  ASSERT_FALSE(info.empty()) << "no version resource";
  const VS_FIXEDFILEINFO* fixed = FixedVersion(info);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DRV));
  EXPECT_EQ(fixed->dwFileSubtype, static_cast<DWORD>(VFT2_DRV_SYSTEM));
  EXPECT_EQ(VersionString(info, L"ProductVersion"), BOOTSTRAPPER_VERSION);
  EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"sample_driver.sys");
}

INSTANTIATE_TEST_SUITE_P(Shipped, ProgramImageTest, testing::Values(
    ShippedProgram{"Launcher", L"bootstrapper.exe", L"bootstrapper", L"Game launcher"},
    ShippedProgram{"Reporter", L"bootstrappercrashhandler.exe", L"bootstrappercrashhandler", L"Crash reporter"},
    ShippedProgram{"Tool", L"bootstrapdata.exe", L"bootstrapdata", L"Launcher configuration tool"}),
    [](const testing::TestParamInfo<ShippedProgram>& info) { return std::string(info.param.name); });

}  // namespace
