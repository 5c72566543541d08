#!/usr/bin/env python3
"""llvm_check.py SYM PROGRAM SYMBOLS: a .sym that breakpad_symbols wrote, checked against what the
LLVM tools read from the same program and its symbols file:
  - no FUNC covers the start of another function of the unwind table (llvm-readobj --unwind) or of
    the symbol table (llvm-nm's code symbols), and every unwind-table function has its own FUNC;
  - every line row of the DWARF line tables (llvm-dwarfdump --debug-line, DWARF 4 and 5 units)
    that lies in a FUNC is covered by a line record of the .sym;
  - PUBLIC records, and INLINE records whose origins and files are defined, each inside its FUNC.
Prints what it finds wrong and "1 passed, 0 failed" or "0 passed, 1 failed"."""
import re
import shutil
import subprocess
import sys


def tool(name):
    for candidate in (name, name + "-14", name + "-15", name + "-16"):
        if shutil.which(candidate):
            return candidate
    sys.exit(f"no {name}: install Debian's llvm package (scripts/lib/common.sh: ensure_packages)")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True, errors="replace").stdout


def main():
    sym_path, program, symbols = sys.argv[1:4]
    problems = []
    base = None
    for line in run(tool("llvm-readobj"), "--file-headers", program).splitlines():
        match = re.match(r"\s*ImageBase: 0x([0-9A-Fa-f]+)", line)
        if match:
            base = int(match.group(1), 16)
    unwind = {int(m, 16) - base for m in re.findall(r"StartAddress: .*?\(0x([0-9A-Fa-f]+)\)",
                                                      run(tool("llvm-readobj"), "--unwind", program))}
    code_symbols = set()
    for line in run(tool("llvm-nm"), symbols).splitlines():
        parts = line.split()
        # Names that begin with a dot are sections and the assembler's labels inside a function.
        if len(parts) == 3 and parts[1] in ("T", "t") and not parts[2].startswith("."):
            code_symbols.add(int(parts[0], 16) - base)

    funcs, lines, inlines, publics, files, origins = [], [], [], 0, set(), set()
    with open(sym_path, encoding="utf-8", errors="replace") as sym:
        for record in sym:
            words = record.split()
            if not words:
                continue
            if words[0] == "FUNC":
                funcs.append((int(words[1], 16), int(words[2], 16), " ".join(words[4:])))
            elif words[0] == "FILE":
                files.add(int(words[1]))
            elif words[0] == "INLINE_ORIGIN":
                origins.add(int(words[1]))
            elif words[0] == "INLINE":
                ranges = [(int(words[i], 16), int(words[i + 1], 16)) for i in range(5, len(words) - 1, 2)]
                inlines.append((len(funcs) - 1, int(words[3]), int(words[4]), ranges))
            elif words[0] == "PUBLIC":
                publics += 1
            elif re.fullmatch(r"[0-9a-f]+", words[0]) and len(words) == 4:
                lines.append((int(words[0], 16), int(words[1], 16)))
    funcs.sort()
    starts = sorted(unwind | code_symbols)
    import bisect
    for address, size, name in funcs:
        inside = bisect.bisect_right(starts, address)
        if inside < len(starts) and starts[inside] < address + size:
            problems.append(f"FUNC {address:x} {size:x} {name} covers the function start {starts[inside]:x}")
    func_starts = {address for address, _, _ in funcs}
    for start in sorted(unwind - func_starts):
        problems.append(f"the unwind table's function at {start:x} has no FUNC")
    for func, file, origin, ranges in inlines:
        if file not in files or origin not in origins:
            problems.append(f"an INLINE record of file {file} and origin {origin}, one undefined")
        address, size, name = funcs[func]
        for begin, length in ranges:
            if begin < address or begin + length > address + size:
                problems.append(f"an INLINE range {begin:x} {length:x} outside FUNC {address:x} {name}")
    if not publics:
        problems.append("no PUBLIC record")
    if not inlines:
        problems.append("no INLINE record")

    # Line rows: those in a FUNC must be covered by a line record.
    lines.sort()
    line_starts = [begin for begin, _ in lines]

    def covered(address):
        at = bisect.bisect_right(line_starts, address) - 1
        return at >= 0 and address < lines[at][0] + lines[at][1]

    def in_func(address):
        at = bisect.bisect_right(starts_of_funcs, address) - 1
        return at >= 0 and address < funcs[at][0] + funcs[at][1]

    starts_of_funcs = [address for address, _, _ in funcs]
    version = 0
    checked = {4: 0, 5: 0}
    missing = {4: 0, 5: 0}
    examples = []
    for line in run(tool("llvm-dwarfdump"), "--debug-line", symbols).splitlines():
        match = re.match(r"\s*version: (\d+)", line)
        if match:
            version = int(match.group(1))
            continue
        match = re.match(r"0x([0-9a-f]{16})\s+(\d+)\s", line)
        if not match or "end_sequence" in line or int(match.group(2)) == 0:
            continue
        address = int(match.group(1), 16) - base
        if not in_func(address):
            continue
        kind = 5 if version >= 5 else 4
        checked[kind] += 1
        if not covered(address):
            missing[kind] += 1
            if len(examples) < 5:
                examples.append(f"{address:x} (DWARF {version})")
    for kind in (4, 5):
        if missing[kind]:
            problems.append(f"{missing[kind]} of {checked[kind]} DWARF {kind} line rows in a FUNC have no line "
                            f"record, e.g. {', '.join(examples)}")
        if checked[kind] == 0:
            problems.append(f"no DWARF {kind} line row lies in a FUNC")

    print(f"{sym_path}: {len(funcs)} FUNC, {publics} PUBLIC, {len(inlines)} INLINE, {len(lines)} line records; "
          f"{len(unwind)} unwind-table and {len(code_symbols)} code symbol starts; "
          f"line rows checked: {checked[4]} DWARF 4, {checked[5]} DWARF 5")
    for problem in problems[:40]:
        print(problem)
    if len(problems) > 40:
        print(f"... and {len(problems) - 40} more")
    print("0 passed, 1 failed" if problems else "1 passed, 0 failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
