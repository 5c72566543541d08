// Initialisation and shutdown of the library (CrashHandler_Init and CrashHandler_Shutdown,
// declared in crash_handler.h): the banners, the crash report folders, the reporter's options
// and the crash event.
#pragma once

#include <windows.h>

// The crash event: unnamed, auto-reset, created not signalled. Null when it cannot be created.
HANDLE CreateCrashEvent();
