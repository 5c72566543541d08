#!/usr/bin/env bash
# The symbol tool's time on the largest program, the reporter (bootstrappercrashhandler.exe and its
# .debug: functions, lines, inlined calls, public symbols and call frame info), against
# `llvm-dwarfdump --debug-line` of the same .debug (reading and printing its line tables alone),
# median of 7 runs each, taken in turns, the tool under Wine as the build runs it.
# Usage: bench/breakpad_symbols/run.sh (after scripts/build). Prints a "BENCH ..." line.
set -euo pipefail
BOOTSTRAPPER_CLANG=1  # the LLVM tools come with the clang build's packages
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
ensure_packages
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT

# Seven runs: enough for a steady median of runs a few tenths of a second long.
runs=7
work="$build_dir/bench/breakpad_symbols"
rm -rf "$work"
mkdir -p "$work"
program="$build_dir/bin/bootstrappercrashhandler.exe"
symbols="$build_dir/bin/bootstrappercrashhandler.debug"
[ -f "$symbols" ] || { echo "no $symbols: a release build (scripts/build) makes it" >&2; exit 1; }
dwarfdump="$(command -v llvm-dwarfdump || command -v llvm-dwarfdump-14)"
tool="$build_dir/bin/breakpad_symbols.exe"
wine "$tool" --help >/dev/null  # Wine's own start-up once, outside the figures

elapsed_ms() {
  local start end
  start="$(date +%s%N)"
  "$@" >/dev/null
  end="$(date +%s%N)"
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'; }
: >"$work/tool.txt"
: >"$work/dwarfdump.txt"
for _ in $(seq "$runs"); do
  elapsed_ms wine "$tool" "$program" "$symbols" --out "$work/reporter.sym" >>"$work/tool.txt"
  elapsed_ms "$dwarfdump" --debug-line "$symbols" >>"$work/dwarfdump.txt"
done
tool_ms="$(median <"$work/tool.txt")"
dwarfdump_ms="$(median <"$work/dwarfdump.txt")"
echo "reporter: $(stat -c %s "$symbols") bytes of .debug, $(grep -c '^FUNC ' "$work/reporter.sym") FUNC and $(grep -c '^INLINE ' "$work/reporter.sym") INLINE records written"
echo "BENCH breakpad_symbols: the reporter's .sym written, median of $runs|$tool_ms ms|$dwarfdump_ms ms (llvm-dwarfdump --debug-line)|$(awk -v a="$tool_ms" -v b="$dwarfdump_ms" 'BEGIN { printf "%.2f", a / b }')|<=2"
