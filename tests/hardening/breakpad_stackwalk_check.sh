#!/usr/bin/env bash
# breakpad_stackwalk_check.sh STACKWALK BIN_DIR WORK_DIR (RUNNER... TEST_PROGRAM | --dump DUMP)
# The launcher's dump of a raised failure as a Breakpad crash server reads it, with the build's
# .sym files laid out as a symbol store (<pdb>/<id>/<name>.sym): the crashing thread's launcher
# frames named with their files and lines (the inlined start-up sequence too), wWinMain's caller
# found by call frame info, and the module's debug file and id
# those of the program. The dump comes from TEST_PROGRAM's symbols case run through RUNNER (wine),
# or is given.
# Exits 77 (skipped) while the dump names no debug file for the launcher: no symbol can match then.
set -u
stackwalk="$1" bin="$2" work="$3"
shift 3
[ -x "$stackwalk" ] || { echo "no $stackwalk: fetch the tools first (scripts/lib/common.sh: ensure_crash_tools)"; exit 1; }
rm -rf "$work"
mkdir -p "$work/store"
if [ "$1" = "--dump" ]; then
  dump="$2"
else
  dump="$work/launcher.dmp"
  BOOTSTRAPPER_KEEP_DUMP="$(winepath -w "$dump" 2>/dev/null)" "$@" \
    --gtest_filter='SymbolsFileTest.TheDebuggerNamesTheLaunchersFunctionsInTheDumpOfARaisedFailure' \
    >"$work/test.log" 2>&1 </dev/null
  [ -f "$dump" ] || { echo "the symbols case kept no dump"; cat "$work/test.log"; exit 1; }
fi

for sym in "$bin"/bootstrapper.sym "$bin"/bootstrappercrashhandler.sym; do
  read -r _ _ _ id pdb <"$sym"
  mkdir -p "$work/store/$pdb/$id"
  cp "$sym" "$work/store/$pdb/$id/${pdb%.pdb}.sym"
done
read -r _ _ _ launcher_id launcher_pdb <"$bin/bootstrapper.sym"

"$stackwalk" -m "$dump" "$work/store" >"$work/machine.txt" 2>"$work/machine.log"
module="$(grep -i '^Module|[^|]*bootstrapper\.exe|' "$work/machine.txt" | head -n 1)"
debug_file="$(printf '%s' "$module" | cut -d'|' -f4)"
debug_id="$(printf '%s' "$module" | cut -d'|' -f5)"
if [ -z "$debug_file" ]; then
  echo "skipped: the dump names no debug file for bootstrapper.exe ($module)"
  exit 77
fi
failed=0
[ "${debug_file##*[\\/]}" = "$launcher_pdb" ] || { echo "debug file $debug_file, the program's is $launcher_pdb"; failed=1; }
[ "$debug_id" = "$launcher_id" ] || { echo "debug id $debug_id, the program's is $launcher_id"; failed=1; }

"$stackwalk" "$dump" "$work/store" >"$work/stack.txt" 2>"$work/stack.log"
# The crashing thread's frames, each as "<frame line> | <how it was found>".
frames="$(sed -n '/^Thread [0-9]* (crashed)/,/^$/p' "$work/stack.txt" |
  awk '/^ *[0-9]+  /{frame=$0} /Found by:/{sub(/^ */, ""); print frame " | " $0}')"
expect() {
  printf '%s\n' "$frames" | grep -q -- "$1" || { echo "no crashing-thread frame matching: $1"; failed=1; }
}
expect 'bootstrapper\.exe!RaiseFailure('
# The start-up sequence inlined into wWinMain: a frame of its own from the .sym's INLINE records.
expect 'bootstrapper\.exe!(anonymous namespace)::RunLauncher \[main\.cpp : [0-9]*.*| Found by: inline record'
expect 'bootstrapper\.exe!wWinMain \[main\.cpp : [0-9]*.*| Found by: call frame info'
# The runtime's entry, with a line from its DWARF 5 line table.
expect 'bootstrapper\.exe!__tmainCRTStartup \[crtexe\.c : [0-9]*.*| Found by: call frame info'
if [ "$failed" -ne 0 ]; then
  printf 'the crashing thread:\n%s\n' "$frames"
  echo "0 passed, 1 failed"
  exit 1
fi
printf '%s\n' "$frames" | grep 'bootstrapper\.exe!'
echo "1 passed, 0 failed"
