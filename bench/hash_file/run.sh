#!/usr/bin/env bash
# HashFile on a 512 MiB file against md5sum on the same file (throughput ratio), first from the page
# cache, then cold (the file dropped from the page cache before each run, both sides); and HashFile's
# peak working set on it against a 1 KiB file (memory must not grow with the file). Both baselines
# are measured in this run; each time is the median of five runs, taken in turns with the baseline's.
# Both sides run at MD5's own speed here, so the ratios sit at 1.00 within a few hundredths either
# way; a third figure holds the cold run against CNG's MD5 over memory, which no reader can beat.
# Usage: bench/hash_file/run.sh (after scripts/build). Besides its own lines it prints the figures as
# "BENCH ..." lines for scripts/bench (bench/README.md).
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
# Writes the file's pages out, then asks the kernel to drop them from the page cache.
drop_from_cache() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$1"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
md5sum_ms() {
  local start end
  start=$(date +%s%N); md5sum "$big" >"$work/md5sum.txt"; end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
hash_file_ms() {
  local ms peak md5
  read -r ms peak md5 < <(wine "$bench" "$(winpath "$1")" </dev/null | tr -d '\r')
  echo "$ms $peak $md5"
}

wine "$bench" "$(winpath "$small")" </dev/null >/dev/null  # the prefix's first start stays out of the figures
md5sum "$big" >/dev/null  # warm: both read from the page cache
# Five runs of each, taken in turns, so that a drift of the machine meets both.
warm_runs=$(for i in 1 2 3 4 5; do echo "md5sum $(md5sum_ms)"; echo "hash $(hash_file_ms "$big")"; done)
expected=$(cut -d' ' -f1 "$work/md5sum.txt")
warm_md5sum=$(echo "$warm_runs" | awk '$1 == "md5sum" { print $2 }' | median)
warm_hash=$(echo "$warm_runs" | awk '$1 == "hash" { print $2 }' | median)
big_peak=$(echo "$warm_runs" | awk '$1 == "hash" { print $3; exit }')
big_md5=$(echo "$warm_runs" | awk '$1 == "hash" { print $4; exit }')
read -r _ small_peak _ < <(hash_file_ms "$small")
[ "$big_md5" = "$expected" ] || { echo "digest differs: $big_md5 vs $expected" >&2; exit 1; }

# Cold: five runs of each, taken in turns, so that a drift of the disk or the machine meets both.
cold_runs=$(for i in 1 2 3 4 5; do
  drop_from_cache "$big"; echo "md5sum $(md5sum_ms)"
  drop_from_cache "$big"; echo "hash $(hash_file_ms "$big" | cut -d' ' -f1)"
done)
cold_md5sum=$(echo "$cold_runs" | awk '$1 == "md5sum" { print $2 }' | median)
cold_hash=$(echo "$cold_runs" | awk '$1 == "hash" { print $2 }' | median)
# MD5's own speed: the same CNG calls over 512 MiB already in memory.
memory_hash=$(for i in 1 2 3; do wine "$bench" --memory 512 </dev/null | tr -d '\r'; done | median)

awk -v wm="$warm_md5sum" -v wh="$warm_hash" -v cm="$cold_md5sum" -v ch="$cold_hash" -v mh="$memory_hash" \
    -v bp="$big_peak" -v sp="$small_peak" 'BEGIN {
  mib = 512
  printf "warm  md5sum:   %8.1f ms  %8.1f MiB/s\n", wm, mib * 1000 / (wm > 0 ? wm : 1)
  printf "warm  HashFile: %8.1f ms  %8.1f MiB/s\n", wh, mib * 1000 / (wh > 0 ? wh : 1)
  printf "cold  md5sum:   %8.1f ms  %8.1f MiB/s\n", cm, mib * 1000 / (cm > 0 ? cm : 1)
  printf "cold  HashFile: %8.1f ms  %8.1f MiB/s\n", ch, mib * 1000 / (ch > 0 ? ch : 1)
  printf "CNG MD5 over 512 MiB in memory: %8.1f ms  %8.1f MiB/s\n", mh, mib * 1000 / (mh > 0 ? mh : 1)
  printf "peak working set 512 MiB / 1 KiB file: %.3f (%d vs %d bytes)\n", bp / sp, bp, sp
  # HashFile must keep up with md5sum itself, from the page cache and from the disk alike.
  printf "BENCH hash_file: throughput, 512 MiB, warm|%.1f MiB/s|%.1f MiB/s (md5sum)|%.2f|>=1.00\n",
    mib * 1000 / (wh > 0 ? wh : 1), mib * 1000 / (wm > 0 ? wm : 1), (wm > 0 ? wm : 1) / (wh > 0 ? wh : 1)
  printf "BENCH hash_file: throughput, 512 MiB, cold cache|%.1f MiB/s|%.1f MiB/s (md5sum, cold)|%.2f|>=1.00\n",
    mib * 1000 / (ch > 0 ? ch : 1), mib * 1000 / (cm > 0 ? cm : 1), (cm > 0 ? cm : 1) / (ch > 0 ? ch : 1)
  # The reads hidden behind the hashing: from the disk as fast as MD5 over memory, give or take.
  printf "BENCH hash_file: throughput, 512 MiB, cold cache, against MD5 itself|%.1f MiB/s|%.1f MiB/s (CNG MD5 over memory)|%.2f|>=0.95\n",
    mib * 1000 / (ch > 0 ? ch : 1), mib * 1000 / (mh > 0 ? mh : 1), (mh > 0 ? mh : 1) / (ch > 0 ? ch : 1)
  printf "BENCH hash_file: peak working set, 512 MiB|%.0f KiB|%.0f KiB (1 KiB file)|%.3f|<=1.05\n",
    bp / 1024, sp / 1024, bp / sp
}'
