#!/usr/bin/env bash
# The reporter's memory while it delivers: its peak working set for a planted report of two sparse
# 1 GiB files (over max_bytes: the minidump goes alone) less its peak for a report of 1 MiB, against
# max_bytes; and for a report of 100 MiB (data that does not compress, max_bytes 200 MiB) less its
# peak for 1 MiB with the same settings, against 100 MiB. Both baselines are measured in the same run.
# Usage: bench/upload_memory/run.sh (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
work="$build_dir/bench/upload_memory"
rm -rf "$work"
mkdir -p "$work"
server="$work/server"
mkdir -p "$server"
# The answer waits a second: the reporter's peak is read while its body is out.
printf '[{"status": 200, "delay": 1}]' >"$work/script.json"
/usr/bin/python3 "$root/tests/support/crash_server.py" --out "$server" --script "$work/script.json" </dev/null \
  >"$work/server.log" 2>&1 &
trap 'touch "$server/stop"; stop_wineserver' EXIT
for _ in $(seq 1 100); do [ -s "$server/port" ] && break; sleep 0.1; done
[ -s "$server/port" ] || { echo "the crash server did not start" >&2; exit 1; }
port="$(cat "$server/port")"
wine "$build_dir/bin/upload_memory_bench.exe" --reporter "$(winepath -w "$build_dir/bin/bootstrappercrashhandler.exe" 2>/dev/null)" \
  --work "$(winepath -w "$work/runs" 2>/dev/null)" --port "$port" </dev/null | tr -d '\r' >"$work/peaks.txt"
cat "$work/peaks.txt"
awk '
  $1 == "PEAK" { peak[$2] = $3; alone[$2] = $4 }
  END {
    mib = 1048576
    if (!("small" in peak) || !("sparse" in peak) || !("small-wide" in peak) || !("hundred" in peak)) exit 1
    printf "peaks (KiB): 1 MiB %d, 2 x 1 GiB sparse %d (minidump alone: %s); max_bytes 200 MiB: 1 MiB %d, 100 MiB %d\n",
      peak["small"] / 1024, peak["sparse"] / 1024, alone["sparse"] ? "yes" : "no", peak["small-wide"] / 1024, peak["hundred"] / 1024
    grow = peak["sparse"] - peak["small"]; if (grow < 0) grow = 0
    printf "BENCH upload_memory: peak working set, 2 x 1 GiB sparse less 1 MiB|%.1f MiB|20.0 MiB (max_bytes)|%.3f|<=2\n",
      grow / mib, grow / (20 * mib)
    grow = peak["hundred"] - peak["small-wide"]; if (grow < 0) grow = 0
    printf "BENCH upload_memory: peak working set, 100 MiB less 1 MiB|%.1f MiB|100.0 MiB (the report)|%.3f|<=0.5\n",
      grow / mib, grow / (100 * mib)
  }' "$work/peaks.txt"
