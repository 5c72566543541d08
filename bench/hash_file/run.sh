#!/usr/bin/env bash
# HashFile on a 512 MiB file against md5sum on the same file (throughput ratio), and HashFile's
# peak working set on it against a 1 KiB file (memory must not grow with the file). Both
# baselines are measured in this run. Usage: bench/hash_file/run.sh (after scripts/build).
# Besides its own lines it prints the figures as "BENCH ..." lines for scripts/bench (bench/README.md).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT
work="$build_dir/bench/hash_file"
mkdir -p "$work"
big="$work/big.bin"; small="$work/small.bin"
[ -f "$big" ] && [ "$(stat -c %s "$big")" -eq $((512 * 1024 * 1024)) ] ||
  head -c $((512 * 1024 * 1024)) /dev/urandom >"$big"
head -c 1024 /dev/urandom >"$small"
bench="$build_dir/bin/hash_file_bench.exe"
winpath() { printf 'Z:%s' "${1//\//\\}"; }

md5sum "$big" >/dev/null  # both read from the page cache from here on
start=$(date +%s%N); expected=$(md5sum "$big" | cut -d' ' -f1); end=$(date +%s%N)
md5sum_ms=$(( (end - start) / 1000000 ))
read -r big_ms big_peak big_md5 < <(wine "$bench" "$(winpath "$big")" </dev/null | tr -d '\r')
read -r _ small_peak _ < <(wine "$bench" "$(winpath "$small")" </dev/null | tr -d '\r')

[ "$big_md5" = "$expected" ] || { echo "digest differs: $big_md5 vs $expected" >&2; exit 1; }
# HashFile goes through CNG in 4 KiB reads and must keep at least 0.9 of md5sum's throughput.
awk -v throughput_target=0.90 -v m="$md5sum_ms" -v h="$big_ms" -v bp="$big_peak" -v sp="$small_peak" 'BEGIN {
  mib = 512
  printf "md5sum:   %8.1f ms  %8.1f MiB/s\n", m, mib * 1000 / (m > 0 ? m : 1)
  printf "HashFile: %8.1f ms  %8.1f MiB/s\n", h, mib * 1000 / (h > 0 ? h : 1)
  printf "throughput HashFile / md5sum: %.2f\n", (m > 0 ? m : 1) / (h > 0 ? h : 1)
  printf "peak working set 512 MiB / 1 KiB file: %.3f (%d vs %d bytes)\n", bp / sp, bp, sp
  printf "BENCH hash_file: throughput, 512 MiB|%.1f MiB/s|%.1f MiB/s (md5sum)|%.2f|>=%s\n",
    mib * 1000 / (h > 0 ? h : 1), mib * 1000 / (m > 0 ? m : 1), (m > 0 ? m : 1) / (h > 0 ? h : 1), throughput_target
  printf "BENCH hash_file: peak working set, 512 MiB|%.0f KiB|%.0f KiB (1 KiB file)|%.3f|<=1.05\n",
    bp / 1024, sp / 1024, bp / sp
}'
