#!/usr/bin/env bash
# The start of the reporter's second stage (the first stage ready to hand the report over, to the
# second stage running with its hand-off read) against a plain CreateProcessW of the same program
# to its first log line, runs taken in turns (see main.cpp for the method).
# Usage: bench/second_stage/run.sh [runs] (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT
runs="${1:-11}"
work="$build_dir/bench/second_stage"
rm -rf "$work"
mkdir -p "$work/install"
cp "$build_dir/bin/bootstrappercrashhandler.exe" "$work/install/"
winpath() { winepath -w "$1" 2>/dev/null; }
wine "$build_dir/bin/second_stage_bench.exe" --reporter "$(winpath "$work/install/bootstrappercrashhandler.exe")" \
  --work "$(winpath "$work/runs")" --runs "$runs" </dev/null | tr -d '\r'
