#!/usr/bin/env bash
# refusal_check.sh WORK_DIR DAMAGED_FILE RUNNER... TOOL: the symbol tool on a damaged file refuses
# it as it refuses any input it cannot use: exit code 1 (not an abort or a crash's code), no .sym
# written, and one line that names the file and the damage (on standard error; the test runner's
# Wine wrapper hands both streams over as one).
set -u
work="$1" damaged="$2"
shift 2
rm -rf "$work"
mkdir -p "$work"
cp "$damaged" "$work/damaged.exe"
cd "$work"
"$@" damaged.exe --out damaged.sym >out.txt 2>err.txt </dev/null
code=$?
failed=0
[ "$code" -eq 1 ] || { echo "exit code $code, not 1"; failed=1; }
[ ! -e damaged.sym ] || { echo "a .sym was written"; failed=1; }
cat out.txt err.txt >all.txt
grep -q '^breakpad_symbols: damaged.exe: a damaged section table: the data of section [0-9]* (.pdata) lies past the end of the file' all.txt ||
  { echo "no line naming the damage:"; cat all.txt; failed=1; }
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
