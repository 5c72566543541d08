// The launcher's configuration: "bootstrap.data.bin" loaded once into a process-wide record.
#pragma once

#include "bootstrap_record.h"

// The process-wide record: all zero until LoadBootstrapData accepts the file, read-only afterwards.
extern BootstrapData bootstrap_data;

// Loads "bootstrap.data.bin" from the current directory into bootstrap_data. Returns kStepDone,
// or 0xFFFFFFFF with the Windows error that the loader records.
struct StepResult;
StepResult LoadBootstrapData();
