#!/usr/bin/env bash
# The crash hand-over of a launcher refused at its install folder, with the real reporter beside
# it, against a plain 3 s sleep measured in the same run (see main.cpp for the method).
# Usage: bench/handover/run.sh [runs] (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
trap stop_wineserver EXIT
work="$build_dir/bench/handover"
mkdir -p "$work"
cd "$work"  # the launchers and their temp folders are made here
wine "$build_dir/bin/handover_bench.exe" "$@" </dev/null | tr -d '\r'
