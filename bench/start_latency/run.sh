#!/usr/bin/env bash
# The launcher's start latency (see main.cpp): installs the programs into
# build/bench/start_latency/run/install with latency_game.exe as the game, the sample driver as the
# kernel driver service bootstrapper_start_bench and the configuration, then runs
# start_latency_bench.exe. Usage: bench/start_latency/run.sh [rounds] (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
service=bootstrapper_start_bench
use_wine_prefix
ensure_wine_prefix
trap 'bench_remove_service "$service"; stop_wineserver' EXIT

work="$build_dir/bench/start_latency/run"  # beside the build files of bench/start_latency
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$work/install" >/dev/null
cp "$build_dir/bin/latency_game.exe" "$work/install/"
bench_install_launcher "$work" "$service" latency_game.exe start_bench
mkdir -p "$work/tmp"
export TMP="$(winepath -w "$work/tmp" 2>/dev/null)" TEMP="$(winepath -w "$work/tmp" 2>/dev/null)"
cd "$work"  # the bench's own service calls log to "bootstrapper.log" here
wine "$build_dir/bin/start_latency_bench.exe" "$(winepath -w "$work/install" 2>/dev/null)" "$driver" "$service" "$@" \
  </dev/null | tr -d '\r'
