// MD5 digests of the driver's and the game's executables, checked against the accepted tables of
// the configuration before the driver service is restarted and the game is started.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "bootstrap_data.h"
#include "hash_file.h"

// The verified game file, held open with writing and deleting refused from the moment its digest
// is checked until the game process has been created, so that the file that was checked is the
// file that is started. INVALID_HANDLE_VALUE while nothing is held.
extern HANDLE verified_game_file;

// Hashes the driver service's executable, as its configuration stores the path, then the game,
// `game_path` joined to the launcher's folder, and looks each digest up in the accepted table. A
// joined path whose normalised full path leaves the launcher's folder is never opened: it fails as
// a game that does not open, "Failed to open %ls (161).\n" and 0xFFFFFFFE. A game file that is the
// launcher itself or its crash reporter (the same file, by volume and file index) is refused the
// same way before it is hashed, with 5: the elevated launcher starts neither as a game.
// Returns 0 with the game file held in verified_game_file; 9 when a table holds no equal digest
// (a line per unequal entry, at most the two slots of each table); 0xFFFFFFFE or 8 from the
// service configuration or the hashing. The thread's last error is the failure's own on return.
uint32_t VerifyDigests(const wchar_t* game_path);

// Closes the held game file, if any. The start-up sequence calls it once the game is started.
void ReleaseVerifiedGameFile();
