#!/usr/bin/env bash
# The profile scrub of a form field on a 16 MiB data file value of "\users\" against a value of the
# same size without them (each the median of five runs, in turns, in one program): the scrub's work
# grows with the text, not with its hits, so the ratio stays within 2 (the text with hits comes out
# nearly twice as long). Usage: bench/profile_scrub/run.sh (after scripts/build). Prints the figure
# as a "BENCH ..." line for scripts/bench (bench/README.md).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT
read -r hits plain < <(wine "$build_dir/bin/profile_scrub_bench.exe" </dev/null | tr -d '\r')
awk -v h="$hits" -v p="$plain" 'BEGIN {
  printf "scrub of 16 MiB of \\users\\: %.1f ms; of 16 MiB without: %.1f ms\n", h, p
  printf "BENCH profile_scrub: form field of a 16 MiB data file value of \\users\\|%.1f ms|%.1f ms (the same size without)|%.2f|<=2\n",
    h, p, h / (p > 0 ? p : 1)
}'
