// The launcher's configuration: "bootstrap.data.bin" loaded once into a process-wide record.
#pragma once

#include <windows.h>

#include "bootstrap_record.h"

// The process-wide record: all zero until LoadBootstrapData accepts the file, read-only afterwards.
extern BootstrapData bootstrap_data;

// The record's first_party_project as the crash handler library takes it: within its 16 bytes, cut
// there when the field has no NUL. Empty until LoadBootstrapData accepts a file; lives as long as
// the process.
const char* FirstPartyProjectText();

// True when the opened `file` is "bootstrap.data.bin" of the launcher's own folder itself: no link,
// no file of another folder. The launcher runs elevated while the current directory is the
// player's to choose, so a configuration anywhere else names nothing it acts on.
bool IsLauncherFolderConfiguration(HANDLE file);

// Loads "bootstrap.data.bin" from the current directory into bootstrap_data, only when that is the
// launcher's own folder's file (else refused as an open that failed, with 1920). Returns kStepDone,
// or 0xFFFFFFFF with the Windows error that the loader records.
struct StepResult;
StepResult LoadBootstrapData();
