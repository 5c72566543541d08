#!/usr/bin/env bash
# Leaks of the real launcher (see main.cpp): installs the programs into build/bench/leaks/run/install,
# the sample driver as the kernel driver service bootstrapper_leak_bench and the configuration,
# then runs leak_bench.exe, which reads the launcher from outside for about three minutes.
# Usage: bench/leaks/run.sh (after scripts/build). Prints "BENCH ..." lines.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
service=bootstrapper_leak_bench
use_wine_prefix
ensure_wine_prefix
win() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
remove_service() { win sc stop "$service" >/dev/null || true; win sc delete "$service" >/dev/null || true; }
trap 'remove_service; stop_wineserver' EXIT

work="$build_dir/bench/leaks/run"  # beside the build files of bench/leaks
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$work/install" >/dev/null
remove_service  # a leftover of an interrupted run
win sc create "$service" type= kernel binPath= "$(winepath -w "$work/install/driver/sample_driver.sys" 2>/dev/null)" >/dev/null
driver="$(service_binary_path "$service")"
[ -n "$driver" ] || { echo "the service $service was not created" >&2; exit 1; }
cd "$work/install"
win tools/bootstrapdata.exe create --service "$service" --game sample_game.exe --driver "$driver" \
  --project leak_bench --first-party-project leak_bench_fp --platform steam --build release --out bootstrap.data.bin >/dev/null
[ -f bootstrap.data.bin ] || { echo "bootstrapdata create wrote no configuration" >&2; exit 1; }
wine "$build_dir/bin/leak_bench.exe" "$(winepath -w "$work/install" 2>/dev/null)" </dev/null | tr -d '\r'
