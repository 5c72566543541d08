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
trap 'bench_remove_service "$service"; stop_wineserver' EXIT

work="$build_dir/bench/leaks/run"  # beside the build files of bench/leaks
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$work/install" >/dev/null
bench_install_launcher "$work" "$service" sample_game.exe leak_bench
wine "$build_dir/bin/leak_bench.exe" "$(winepath -w "$work/install" 2>/dev/null)" </dev/null | tr -d '\r'
