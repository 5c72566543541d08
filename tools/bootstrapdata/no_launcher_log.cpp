// The tool writes no "bootstrapper.log": this definition of the launcher's log handle takes the
// place of launcher_core's log_file.cpp, whose open at static initialisation is then never linked
// in. The loader's lines go nowhere unless the tool points log_file at a pipe (LoaderLines).
#include "failure.h"

HANDLE log_file = INVALID_HANDLE_VALUE;
