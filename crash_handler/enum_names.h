// The fixed texts of the library's enumerations, as they appear on the reporter's command line,
// in "datafile.json" and in log messages. Each returns a constant text for any value, never null.
#pragma once

#include "crash_handler.h"

const char* GetEngineBuildName(CrashHandlerEngineBuild value);        // "invalid build" when unknown
const char* GetFirstPartyName(CrashHandlerEngineFirstParty value);    // "invalid first party"
const char* GetArchiveTargetName(CrashHandlerArchiveTarget value);    // "invalid archive target"
const char* GetPriorityName(CrashHandlerPriority value);              // "invalid priority"
const char* GetParamTypeName(CrashHandlerParamType value);            // "invalid"
