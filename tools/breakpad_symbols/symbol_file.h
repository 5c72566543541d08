// A Breakpad symbol file (.sym) for a 64-bit Windows program: its MODULE line with the debug id
// and PDB name of its CodeView record, INFO CODE_ID, the FILE, INLINE_ORIGIN, FUNC, INLINE and
// line records from the symbols file's COFF symbol table and DWARF, PUBLIC records for the symbols
// DWARF does not describe, and STACK CFI records from the program's unwind information.
#pragma once

#include <string>

#include "pe_file.h"

namespace breakpad_symbols {

// The id Breakpad's processor computes for a module from its CodeView record: the GUID's fields
// and then the age, in upper-case hexadecimal (33 digits or more).
std::string DebugId(const CodeViewRecord& record);

// The record's PDB name without its folder, either kind of slash.
std::string PdbFileName(const CodeViewRecord& record);

// "_ZN3foo3barEv" as "foo::bar()" where the runtime has a demangler; other names as they are.
std::string Demangled(const std::string& name);

// Writes the symbol file of `program` (the shipped image, for its identity and unwind data) into
// `out`. `symbols` is the file of its symbols (the .debug), or null to take them from the program
// itself. False with the reason when the program has no CodeView record, or when `symbols` has
// none or another (a symbols file of another build), and when its DWARF is damaged (the error
// names the section and the damage). On success `error` is left empty.
bool WriteSymbolFile(const PeFile& program, const PeFile* symbols, const std::string& code_file, std::string* out,
                     std::string* error);

}  // namespace breakpad_symbols
