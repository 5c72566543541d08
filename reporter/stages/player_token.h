// The token the reporter's second stage runs with: what the player's own programs have.
//
// The launcher is elevated for the driver's service, and the reporter it starts inherits that. The
// first stage needs it to read the host's memory; nothing after that does. An elevated process
// steps down by making a restricted copy of its own token: every privilege but
// SeChangeNotifyPrivilege removed (DISABLE_MAX_PRIVILEGE), the Administrators group kept for deny
// only, and the integrity level set to medium, the player's. A process that is not elevated already
// has the player's token and keeps it.
#pragma once

#include <windows.h>

#include "unique_handle.h"

// Whether this process's token is elevated (TokenElevation). A token that cannot be asked counts as
// elevated, so that a failure never leaves the second stage with more than the player has (logged).
bool RunsElevated();

// A primary token for the second stage made from this process's own as the file header says. Null
// with the last error set when a step fails (logged with the call's name).
UniqueHandle MakePlayerToken();
