// verify: the launcher's digest check of a game and a driver file against a record, in its order.
#include <cstring>
#include <string>

#include "bootstrap_record.h"
#include "commands.h"
#include "failure_codes.h"
#include "hash_file.h"
#include "tool_support.h"

namespace {

// Hashes one file as the launcher does; on failure prints why and returns the launcher's code.
uint32_t Hash(const char* kind, const std::wstring& path, uint8_t (&digest)[kDigestSize]) {
  LoaderLines lines;
  const uint32_t code = HashFile(path.c_str(), digest);
  const std::string log = lines.Take();
  if (code != kRunComplete) {
    Print("%hs: %hs cannot be hashed: %hs\n", kind, Utf8(FullPath(path)).c_str(),
          log.empty() ? "(no reason logged)" : log.c_str());
    return code;
  }
  Print("%hs: %hs\n", kind, Utf8(FullPath(path)).c_str());
  Print("%hs digest: %hs\n", kind, HexDigest(digest).c_str());
  return kRunComplete;
}

// The first accepted slot equal to `digest`, counting at most the record's two slots; -1 for none.
int Lookup(const char* field, const uint8_t (&slots)[kDigestSlots][kDigestSize], uint64_t count,
           const uint8_t (&digest)[kDigestSize]) {
  for (size_t i = 0; i < count && i < kDigestSlots; ++i) {
    const bool equal = memcmp(slots[i], digest, kDigestSize) == 0;
    Print("%hs[%u]: %hs\n", field, static_cast<unsigned>(i), equal ? "equal" : "different");
    if (equal) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void PrintVerifyUsage() {
  Print(
      "Usage: bootstrapdata verify RECORD --game FILE --driver FILE\n"
      "Checks a game and a driver file against a launcher configuration record as the launcher\n"
      "does: it loads the record, hashes the driver file, then the game file, and looks the game's\n"
      "digest up in the accepted game digests, then the driver's in the accepted driver digests.\n"
      "Each says which slot it matches; the launcher stops at the first digest that matches none.\n"
      "\n"
      "  --game FILE     the game executable\n"
      "  --driver FILE   the driver's executable\n"
      "\n"
      "Exit codes, the launcher's own: 0 both match, 9 a digest matches no accepted one,\n"
      "4294967294 (0xFFFFFFFE) a file cannot be hashed, 8 no memory, 4294967295 (0xFFFFFFFF)\n"
      "the record is refused; 2 usage error.\n");
}

int RunVerify(int argc, wchar_t** argv) {
  std::wstring record_path;
  std::wstring game;
  std::wstring driver;
  for (int i = 0; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--help") {
      PrintVerifyUsage();
      return kExitAccepted;
    }
    if (argument == L"--game" || argument == L"--driver") {
      std::wstring& value = argument == L"--game" ? game : driver;
      if (i + 1 == argc || !value.empty()) {
        PrintError("verify: %hs takes one file, once (see bootstrapdata verify --help)\n", Utf8(argument).c_str());
        return kExitUsage;
      }
      value = argv[++i];
    } else if (argument.rfind(L"--", 0) == 0) {
      PrintError("verify: unknown option %hs (see bootstrapdata verify --help)\n", Utf8(argument).c_str());
      return kExitUsage;
    } else if (!record_path.empty()) {
      PrintError("verify: one record file only (see bootstrapdata verify --help)\n");
      return kExitUsage;
    } else {
      record_path = argument;
    }
  }
  if (record_path.empty() || game.empty() || driver.empty()) {
    PrintError("verify: a record file, --game and --driver are all needed (see bootstrapdata verify --help)\n");
    return kExitUsage;
  }

  BootstrapData record = {};
  DWORD error = 0;
  {
    LoaderLines lines;
    const bool accepted = ReadBootstrapData(record_path.c_str(), record, error);
    const std::string log = lines.Take();
    if (!accepted) {
      Print("record: %hs is refused (windows error %lu)%hs%hs\n", Utf8(FullPath(record_path)).c_str(),
            static_cast<unsigned long>(error), log.empty() ? "" : ": ", log.c_str());
      Print("result: %lu\n", static_cast<unsigned long>(kFailureGeneral));
      return static_cast<int>(kFailureGeneral);
    }
  }
  Print("record: %hs\n", Utf8(FullPath(record_path)).c_str());

  // The driver is hashed first, so that an unreadable driver is told even when the game is too.
  uint8_t driver_digest[kDigestSize] = {};
  uint8_t game_digest[kDigestSize] = {};
  uint32_t code = Hash("driver", driver, driver_digest);
  if (code == kRunComplete) code = Hash("game", game, game_digest);
  if (code != kRunComplete) {
    Print("result: %lu\n", static_cast<unsigned long>(code));
    return static_cast<int>(code);
  }

  const int game_slot = Lookup("game_digests", record.game_digests, record.game_digest_count, game_digest);
  if (game_slot < 0) {
    Print("game: matches no accepted digest\n");
  } else {
    Print("game: matches slot %d\n", game_slot);
  }
  // Told even when the game matches nothing, though the launcher stops before it.
  const int driver_slot = Lookup("driver_digests", record.driver_digests, record.driver_digest_count, driver_digest);
  if (driver_slot < 0) {
    Print("driver: matches no accepted digest%hs\n", game_slot < 0 ? " (the launcher stops at the game)" : "");
  } else {
    Print("driver: matches slot %d%hs\n", driver_slot, game_slot < 0 ? " (the launcher stops at the game)" : "");
  }
  code = game_slot >= 0 && driver_slot >= 0 ? kRunComplete : kFailureDigestMismatch;
  Print("result: %lu\n", static_cast<unsigned long>(code));
  return static_cast<int>(code);
}
