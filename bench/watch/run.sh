#!/usr/bin/env bash
# The watch pass's CPU time while the game runs and with no marked process, with 30 and 300 extra
# processes, and its memory over many passes, each against a baseline of the same run
# (watch_bench.exe prints both). The extra processes run outside the watched folder, as most of a
# real system's do. Usage: bench/watch/run.sh [small-count] [large-count] (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT
wine "$build_dir/bin/watch_bench.exe" "${1:-30}" "${2:-300}" --outside </dev/null | tr -d '\r'
