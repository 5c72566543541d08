// create: a record from named options, refused whole when the launcher would refuse or cut any
// part of it, and written beside its destination first so that no partial file is ever left.
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap_record.h"
#include "commands.h"
#include "failure_codes.h"
#include "hash_file.h"
#include "tool_support.h"

namespace {

constexpr size_t kLongestServiceName = kServiceNameField - 1;
constexpr size_t kLongestText = kTextField - 1;

// The pointers refer to the argument strings and are not owned; null means the option was not
// given. The order of games and drivers is the order of the slots.
struct CreateOptions {
  const wchar_t* service = nullptr;
  std::vector<std::wstring> games;
  std::vector<std::wstring> drivers;
  const wchar_t* project = nullptr;
  const wchar_t* first_party_project = nullptr;
  const wchar_t* platform = nullptr;
  const wchar_t* build = nullptr;
  const wchar_t* out = nullptr;
};

// Printable ASCII only: the launcher hands these bytes to ANSI calls and to the crash reports,
// where any other byte would depend on the code page of the player's machine.
bool CheckText(const char* option, const std::wstring& text, size_t longest, bool service) {
  if (text.size() > longest) {
    PrintError("create: %hs is %u characters long, at most %u fit\n", option, static_cast<unsigned>(text.size()),
               static_cast<unsigned>(longest));
    return false;
  }
  if (service && text.empty()) {
    PrintError("create: %hs is empty\n", option);
    return false;
  }
  for (wchar_t c : text) {
    // The range also lets CopyText narrow each character to a byte without loss.
    if (c < 0x20 || c > 0x7E) {
      PrintError("create: %hs holds a character that is not printable ASCII\n", option);
      return false;
    }
    // The service control manager refuses both in a service name; a mutex name takes neither.
    if (service && (c == L'/' || c == L'\\')) {
      PrintError("create: %hs holds a / or \\, which a service name cannot hold\n", option);
      return false;
    }
  }
  return true;
}

// Writes no closing zero. It relies on BuildRecord having cleared the record and on CheckText
// having limited the length.
void CopyText(char* field, const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) field[i] = static_cast<char>(text[i]);
}

// Fills the slots of one kind from digests or files, slot 0 first.
bool FillDigests(const char* option, const std::vector<std::wstring>& values, uint64_t& count,
                 uint8_t (&slots)[kDigestSlots][kDigestSize]) {
  // Checked before the loop, which would otherwise write past the last slot.
  if (values.size() > kDigestSlots) {
    PrintError("create: %hs is given %u times, the record has two slots\n", option,
               static_cast<unsigned>(values.size()));
    return false;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const std::wstring& value = values[i];
    // The form of the value decides: cafe is all hexadecimal digits, so it is refused as too short
    // a digest and never opened as a file, while .\cafe holds other characters and is hashed.
    if (IsHexDigits(value)) {
      if (!ParseHexDigest(value, slots[i])) {
        PrintError("create: %hs %hs is not a digest of 32 hexadecimal digits (to name a file, give its folder too, "
                   "as .\\%hs)\n", option, Utf8(value).c_str(), Utf8(value).c_str());
        return false;
      }
      continue;
    }
    // Made anew for each file and read right after the hash, so the message shows what was logged
    // for this file.
    LoaderLines lines;
    const uint32_t code = HashFile(value.c_str(), slots[i]);
    const std::string log = lines.Take();
    if (code != kRunComplete) {
      // HashFile can fail without logging, as when memory runs out, so an empty log needs its own
      // words.
      PrintError("create: %hs %hs cannot be hashed (code %lu): %hs\n", option, Utf8(value).c_str(),
                 static_cast<unsigned long>(code), log.empty() ? "no reason logged" : log.c_str());
      return false;
    }
  }
  // Set only once all values are in; slots beyond the count keep the zeros of the cleared record.
  count = values.size();
  return true;
}

// Needs service, platform and build to be set, which RunCreate checks first. It stops at the first
// refused value, and the half-filled record must then not be written.
bool BuildRecord(const CreateOptions& options, BootstrapData& record) {
  record = {};
  record.size = kBootstrapDataSize;
  // A std::wstring cannot be made from a null pointer, so an option not given becomes an empty
  // text.
  const std::wstring project = options.project != nullptr ? options.project : L"";
  const std::wstring first_party_project = options.first_party_project != nullptr ? options.first_party_project : L"";
  if (!CheckText("--service", options.service, kLongestServiceName, true) ||
      !CheckText("--project", project, kLongestText, false) ||
      !CheckText("--first-party-project", first_party_project, kLongestText, false)) {
    return false;
  }
  CopyText(record.service_name, options.service);
  CopyText(record.project, project);
  CopyText(record.first_party_project, first_party_project);
  if (!ParseFirstParty(options.platform, record.first_party_platform)) {
    PrintError("create: --platform %hs is neither kiva, steam nor a number from 0 to 255\n",
               Utf8(options.platform).c_str());
    return false;
  }
  if (!ParseEngineBuild(options.build, record.engine_build)) {
    PrintError("create: --build %hs is neither debug, development, release, ship, public_ship nor a number "
               "from 0 to 255\n", Utf8(options.build).c_str());
    return false;
  }
  // Digests come last, so files are hashed only after the cheaper checks have passed, and those of
  // --driver only after those of --game.
  return FillDigests("--game", options.games, record.game_digest_count, record.game_digests) &&
         FillDigests("--driver", options.drivers, record.driver_digest_count, record.driver_digests);
}

bool WriteRecord(const std::wstring& destination, const BootstrapData& record) {
  return WriteWhole("create", destination, std::string(reinterpret_cast<const char*>(&record), sizeof record));
}

}  // namespace

void PrintCreateUsage() {
  Print(
      "Usage: bootstrapdata create --service NAME --platform PLATFORM --build BUILD [OPTIONS]\n"
      "Writes a launcher configuration record. Nothing is written unless every value is accepted,\n"
      "and an existing file is replaced whole or left as it was.\n"
      "\n"
      "  --service NAME               driver service and single-instance mutex: 1 to 30 characters\n"
      "  --game FILE|DIGEST           an accepted game digest; at most twice, slot 0 first\n"
      "  --driver FILE|DIGEST         an accepted driver digest; at most twice, slot 0 first\n"
      "  --project TEXT               at most 15 characters (default: empty)\n"
      "  --first-party-project TEXT   at most 15 characters (default: empty)\n"
      "  --platform PLATFORM          kiva, steam, or a number from 0 to 255\n"
      "  --build BUILD                debug, development, release, ship, public_ship, or a number\n"
      "                               from 0 to 255\n"
      "  --out FILE                   the file written (default: bootstrap.data.bin)\n"
      "\n"
      "A value of hexadecimal digits only is a DIGEST and must have 32 of them; any other value\n"
      "names a FILE, whose MD5 digest is taken (a file named with such digits: .\\cafe). Texts\n"
      "are printable ASCII; a service name holds no / or \\.\n"
      "\n"
      "Exit codes: 0 written, 1 a value refused or the file not written, 2 usage error.\n");
}

// Runs in stages, each of which can end the command: a malformed command line or a missing
// required option gives kExitUsage, a refused value or a failed write gives kExitRefused.
int RunCreate(int argc, wchar_t** argv) {
  CreateOptions options;
  // Ties an option name to its field. A field that is no longer null shows that the option was
  // already given.
  struct Single {
    const wchar_t* name;
    const wchar_t** value;
  };
  // The check for required options picks entries 0, 3 and 4 by position, so a new entry belongs at
  // the end.
  const Single singles[] = {{L"--service", &options.service},
                            {L"--project", &options.project},
                            {L"--first-party-project", &options.first_party_project},
                            {L"--platform", &options.platform},
                            {L"--build", &options.build},
                            {L"--out", &options.out}};
  for (int i = 0; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--help") {
      PrintCreateUsage();
      return kExitAccepted;
    }
    const bool repeatable = argument == L"--game" || argument == L"--driver";
    const Single* single = nullptr;
    for (const Single& s : singles) {
      if (argument == s.name) single = &s;
    }
    if (!repeatable && single == nullptr) {
      PrintError("create: unknown %hs %hs (see bootstrapdata create --help)\n",
                 argument.rfind(L"--", 0) == 0 ? "option" : "argument", Utf8(argument).c_str());
      return kExitUsage;
    }
    if (i + 1 == argc) {
      PrintError("create: %hs needs a value (see bootstrapdata create --help)\n", Utf8(argument).c_str());
      return kExitUsage;
    }
    // Whatever follows is the value, even if it looks like an option: --out --build names a file
    // called --build.
    const wchar_t* value = argv[++i];
    if (repeatable) {
      (argument == L"--game" ? options.games : options.drivers).push_back(value);
    } else if (*single->value != nullptr) {
      PrintError("create: %hs is given twice\n", Utf8(argument).c_str());
      return kExitUsage;
    } else {
      *single->value = value;
    }
  }
  for (const Single& s : {singles[0], singles[3], singles[4]}) {
    if (*s.value == nullptr) {
      PrintError("create: %hs is needed (see bootstrapdata create --help)\n", Utf8(s.name).c_str());
      return kExitUsage;
    }
  }

  BootstrapData record;
  if (!BuildRecord(options, record)) return kExitRefused;
  // Shown before the write, so the digests are printed even when the file cannot be written.
  for (size_t i = 0; i < record.game_digest_count; ++i) {
    Print("game_digests[%u]: %hs\n", static_cast<unsigned>(i), HexDigest(record.game_digests[i]).c_str());
  }
  for (size_t i = 0; i < record.driver_digest_count; ++i) {
    Print("driver_digests[%u]: %hs\n", static_cast<unsigned>(i), HexDigest(record.driver_digests[i]).c_str());
  }
  // Without --out the name is relative, so the record goes to the current folder.
  return WriteRecord(options.out != nullptr ? options.out : L"bootstrap.data.bin", record) ? kExitAccepted
                                                                                            : kExitRefused;
}
