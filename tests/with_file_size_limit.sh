#!/usr/bin/env bash
# Runs one test program with a limit on the size of every file it writes (RLIMIT_FSIZE, in KiB as
# the first argument), for the cases where a write must stop midway as on a full disk. The limit's
# signal (SIGXFSZ) is ignored, so that a write past it comes back short or failed instead of ending
# the program; the program learns the limit from FILE_SIZE_LIMIT_BYTES. The prefix's server is
# started first, outside the limit, as it saves the registry.
limit_kib="$1"
shift
if command -v wineserver >/dev/null; then wineserver -p </dev/null >/dev/null 2>&1 || true; fi
export FILE_SIZE_LIMIT_BYTES=$((limit_kib * 1024))
ulimit -f "$limit_kib" || exit 1
trap '' XFSZ
exec "$@"
