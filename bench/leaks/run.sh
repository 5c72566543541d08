#!/usr/bin/env bash
# The watch held for 60 passes with a marked game running: the launcher's handle count and private
# bytes before and after. Usage: bench/leaks/run.sh (after scripts/build). Prints "BENCH ..." lines.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT
work="$build_dir/bench/leaks"
mkdir -p "$work"
cd "$work"  # the launcher code opens its "bootstrapper.log" in the current directory
wine "$build_dir/bin/leak_bench.exe" "$@" </dev/null | tr -d '\r'
