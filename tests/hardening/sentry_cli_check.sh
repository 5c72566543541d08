#!/usr/bin/env bash
# sentry_cli_check.sh SENTRY_CLI PROGRAM... [--unstripped PROGRAM...]: each program and each of its
# symbol files beside it (.debug, .pdb, .sym) as `sentry-cli debug-files check` reads them: usable,
# with one debug id for the program and all its symbol files, each program's id its own, and each
# .sym with a symbol table ("symtab", its PUBLIC records) beside its functions. A program after
# --unstripped keeps its DWARF inside and has its .pdb alone beside it (the sample driver).
set -u
cli="$1"
shift
[ -x "$cli" ] || { echo "no $cli: fetch the tools first (scripts/lib/common.sh: ensure_crash_tools)"; exit 1; }
failed=0
stripped=1
declare -A owner
for program in "$@"; do
  [ "$program" = "--unstripped" ] && { stripped=0; continue; }
  base="${program%.*}"
  program_id=""
  files=("$program" "$base.pdb")
  [ "$stripped" -eq 1 ] && files+=("$base.debug" "$base.sym")
  for file in "${files[@]}"; do
    [ -f "$file" ] || { [ "$file" = "$program" ] || [ "$file" = "$base.sym" ] || { echo "missing: $file"; failed=1; }; continue; }
    report="$("$cli" debug-files check "$file" 2>&1)"
    id="$(printf '%s\n' "$report" | sed -n 's/^ *> Debug ID: *//p' | head -n 1)"
    if ! printf '%s\n' "$report" | grep -q '^ *Usable: yes'; then
      echo "not usable: $file"; printf '%s\n' "$report"; failed=1
    fi
    if [ "${file##*.}" = "sym" ] && ! printf '%s\n' "$report" | grep -A1 'Contained debug information' | grep -q 'symtab'; then
      echo "no symbol table (PUBLIC records) in $file"; printf '%s\n' "$report"; failed=1
    fi
    if [ -z "$id" ]; then
      echo "no debug id: $file"; failed=1
    elif [ -z "$program_id" ]; then
      program_id="$id"
      if [ -n "${owner[$id]:-}" ]; then echo "$file shares its id $id with ${owner[$id]}"; failed=1; fi
      owner[$id]="$file"
    elif [ "$id" != "$program_id" ]; then
      echo "$file: debug id $id, its program's is $program_id"; failed=1
    fi
    echo "$(basename "$file"): $id"
  done
done
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
