// bootstrapdata.exe: writes and checks "bootstrap.data.bin", the launcher's configuration record,
// and writes and shows the crash reporter's settings file for a build.
#include <cwchar>

#include "commands.h"
#include "system_library.h"
#include "tool_support.h"

namespace {

void PrintUsage() {
  Print(
      "Usage: bootstrapdata COMMAND [OPTIONS]\n"
      "Writes and checks bootstrap.data.bin, the launcher's configuration record, and writes and\n"
      "shows bootstrappercrashhandler.ini, the crash reporter's settings for a build.\n"
      "\n"
      "Commands:\n"
      "  create   write a record from named options\n"
      "  show     print every field of a record and whether the launcher accepts it, or of a\n"
      "           settings file (FILE.ini) as the reporter reads it\n"
      "  verify   check a game and a driver file against a record's accepted digests\n"
      "  settings write the crash reporter's settings file for a build\n"
      "\n"
      "Run bootstrapdata COMMAND --help for the options and exit codes of a command.\n"
      "Exit codes: each command's own; 2 usage error.\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  RestrictDllSearchToSystemFolder();  // system DLLs from the system folder only, before any loads
  SetUpOutput();
  if (argc < 2) {
    PrintError("a command is needed (see bootstrapdata --help)\n");
    return kExitUsage;
  }
  const wchar_t* command = argv[1];
  if (wcscmp(command, L"--help") == 0 || wcscmp(command, L"help") == 0) {
    PrintUsage();
    return kExitAccepted;
  }
  if (wcscmp(command, L"create") == 0) return RunCreate(argc - 2, argv + 2);
  if (wcscmp(command, L"show") == 0) return RunShow(argc - 2, argv + 2);
  if (wcscmp(command, L"verify") == 0) return RunVerify(argc - 2, argv + 2);
  if (wcscmp(command, L"settings") == 0) return RunSettings(argc - 2, argv + 2);
  PrintError("unknown command %hs (see bootstrapdata --help)\n", Utf8(command).c_str());
  return kExitUsage;
}
