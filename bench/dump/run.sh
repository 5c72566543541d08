#!/usr/bin/env bash
# The dump's cost of its records for crash servers (see main.cpp): installs the programs into
# build/bench/dump/run/install, the sample driver as the kernel driver service
# bootstrapper_dump_bench and the configuration, then runs dump_bench.exe.
# Usage: bench/dump/run.sh (after scripts/build). Prints "BENCH ..." lines.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
service=bootstrapper_dump_bench
use_wine_prefix
ensure_wine_prefix
trap 'bench_remove_service "$service"; stop_wineserver' EXIT

work="$build_dir/bench/dump/run"  # beside the build files of bench/dump
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$work/install" >/dev/null
bench_install_launcher "$work" "$service" sample_game.exe dump_bench
wine "$build_dir/bin/dump_bench.exe" "$(winepath -w "$work/install" 2>/dev/null)" </dev/null | tr -d '\r'
