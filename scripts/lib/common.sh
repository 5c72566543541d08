# Shared by the scripts: the packages the project needs, the build, and a Wine prefix of its own.
# Source it; it sets `root` to the repository's top folder.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$root/build"
jobs="$(nproc 2>/dev/null || echo 2)"

step() { printf '\n==> %s\n' "$*"; }

# Runs a long command with its output in a log file, printing a dot every few seconds meanwhile.
run_with_progress() {
  local log="$1"; shift
  "$@" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do printf '.'; sleep 3; done
  printf '\n'
  if ! wait "$pid"; then
    echo "failed: $* (last lines of $log follow)" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# Installs the Debian packages behind the commands and files the build and the tests use.
ensure_packages() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
  command -v wine >/dev/null || missing+=(wine)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  # The reporter compresses its uploads with zlib, linked statically from MinGW-w64's build of it.
  [ -f /usr/x86_64-w64-mingw32/include/zlib.h ] || missing+=(libz-mingw-w64-dev)
  # The crash server of the tests and the demo parses multipart bodies with Debian's own python3.
  # npm fetches the crash servers' tools that the tests run (ensure_crash_tools).
  command -v npm >/dev/null || missing+=(npm)
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import multipart' 2>/dev/null || missing+=(python3-multipart)
  # The crash dialog's tests each run on a virtual X display of their own.
  command -v Xvfb >/dev/null || missing+=(xvfb)
  if [ "${BOOTSTRAPPER_CLANG:-0}" = 1 ]; then
    command -v clang++ >/dev/null || missing+=(clang)
    command -v ld.lld >/dev/null || missing+=(lld)
    # The LLVM tools that the symbol files are checked against (and benchmarked beside).
    command -v llvm-dwarfdump >/dev/null || missing+=(llvm)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  step "Installing ${missing[*]} (a few minutes on a new machine)"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  run_with_progress /tmp/bootstrapper-apt-update.log $sudo apt-get update
  run_with_progress /tmp/bootstrapper-apt-install.log \
    env DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# The crash servers' own tools, for the tests that read what the product makes as a server would:
# Breakpad's processor (minidump_stackwalk, minidump_dump) from the npm package minidump and
# sentry-cli from @sentry/cli-linux-x64, both prebuilt Linux programs. Fetched once into
# $build_dir/crash-tools with `npm pack` and unpacked with tar: their install scripts never run.
# Sets minidump_stackwalk, minidump_dump and sentry_cli to the programs' paths.
crash_tools_dir="$build_dir/crash-tools"
minidump_stackwalk="$crash_tools_dir/minidump/package/bin/linux-x64/minidump_stackwalk"
minidump_dump="$crash_tools_dir/minidump/package/bin/linux-x64/minidump_dump"
sentry_cli="$crash_tools_dir/sentry-cli/package/bin/sentry-cli"
ensure_crash_tools() {
  # Their registry integrity, pinned: a tarball that differs from the one checked here is refused
  # before any of it runs.
  fetch_npm_package minidump minidump@0.26.0 \
    sha512-1CJ6kQDd1UawXgmht3pHKzLPuZPb8xrZlgrN+H6/3zKWsUKapTSF2FE7g2Nji/NnVi+GOsVwM8sm2md6BjJUgg== || return 1
  fetch_npm_package sentry-cli @sentry/cli-linux-x64@3.8.0 \
    sha512-jMXbyLIuGFW1uuFSByy54edkHPIaiCVyymKW0ia+lgA6nfFEH4Y1Z+bxXyK6BBr8TD6/P5ROqiPivg0oFEDciQ== || return 1
  local tool
  for tool in "$minidump_stackwalk" "$minidump_dump" "$sentry_cli"; do
    [ -x "$tool" ] || { echo "$tool is missing from its package" >&2; return 1; }
  done
}

# fetch_npm_package FOLDER NAME@VERSION INTEGRITY: the package's tarball, its SHA-512 equal to
# INTEGRITY (npm's "sha512-<base64>" form), unpacked into $crash_tools_dir/FOLDER, once. Unpacked
# beside it first and renamed into place whole, so that a folder there is complete.
fetch_npm_package() {
  local folder="$crash_tools_dir/$1" package="$2" integrity="$3"
  [ -f "$folder/.fetched" ] && [ "$(cat "$folder/.fetched")" = "$package" ] && return 0
  command -v npm >/dev/null || { echo "npm is needed to fetch $package (apt-get install npm)" >&2; return 1; }
  step "Fetching $package (npm pack, checked against its pinned digest, unpacked with tar)"
  mkdir -p "$crash_tools_dir"
  local work
  work="$(mktemp -d "$crash_tools_dir/.fetch.XXXXXX")"
  if ! (cd "$work" && npm pack --ignore-scripts --silent "$package" >pack.log 2>&1); then
    cat "$work/pack.log" >&2
    rm -rf "$work"
    return 1
  fi
  local tarball got
  tarball="$(ls "$work"/*.tgz)"
  got="$(/usr/bin/python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$tarball")"
  if [ "$got" != "$integrity" ]; then
    echo "$package: the tarball's digest $got is not the pinned $integrity; refused" >&2
    rm -rf "$work"
    return 1
  fi
  mkdir "$work/unpacked"
  tar -xzf "$tarball" -C "$work/unpacked" --no-same-owner || { rm -rf "$work"; return 1; }
  printf '%s\n' "$package" >"$work/unpacked/.fetched"
  rm -rf "$folder"
  mv "$work/unpacked" "$folder"
  rm -rf "$work"
}

# Configures build folder $2 with CMake preset $1 once, then builds it; on a failure it prints the
# build log's error lines and its end. The log stays in $2/build.log.
build_preset() {
  local preset="$1" dir="$2"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    step "Configuring (cmake --preset $preset)"
    cmake --preset "$preset" -S "$root" >"$root/$preset-configure.log" 2>&1 ||
      { cat "$root/$preset-configure.log" >&2; return 1; }
    mv "$root/$preset-configure.log" "$dir/configure.log"
  fi
  local log="$dir/build.log"
  if ! cmake --build "$dir" -j "$jobs" >"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -n 40 >&2 || true
    tail -n 20 "$log" >&2
    return 1
  fi
}

build_project() { build_preset mingw "$build_dir"; }

# The same sources built with clang in build-clang/ (preset clang-mingw), for its warnings: build
# only, nothing of it runs. Fails on a build error and on any compiler warning.
build_clang_project() {
  local clang_dir="$root/build-clang"
  build_preset clang-mingw "$clang_dir" || return 1
  if grep -q 'warning:' "$clang_dir/build.log"; then
    grep -B2 -A4 'warning:' "$clang_dir/build.log" | head -n 60 >&2
    echo "the clang build has warnings (all of them in $clang_dir/build.log)" >&2
    return 1
  fi
}

# The Wine prefix lives inside the build tree; WINEPREFIX may name another one (the demo has its own).
use_wine_prefix() {
  export WINEPREFIX="${1:-$build_dir/wineprefix}"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
}

# The prefix's server runs persistent with its standard handles on /dev/null: Wine's background
# processes inherit them, and a pipe held by them would keep its reader waiting forever.
# The first program of a new server also starts the prefix's services (services.exe, winedevice.exe),
# which keep its standard handles, so that first program runs on /dev/null too.
start_wineserver() {
  wineserver -p </dev/null >/dev/null 2>&1 || true  # fails harmlessly when it already runs
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

stop_wineserver() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}

# Creates the prefix once (reused afterwards) with the unhandled-exception debugger turned off, so
# that a crash ends its process with the exception code at once. Without a Debugger value Wine
# starts winedbg all the same; a debugger that does not exist is the quick way out.
# The set-up's own server is ended before use: creating a prefix can leave two service managers
# running side by side, each with its own view of the services, and a service created through one
# is then missing (1060) for a program that asks the other.
ensure_wine_prefix() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/.bootstrapper-ready-3" ]; then
    step "Creating the Wine prefix $WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1 || true
    run_with_progress "$WINEPREFIX.log" wineboot -i
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
      /d 'no-crash-debugger.exe' /f </dev/null >>"$WINEPREFIX.log" 2>&1 || true
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.bootstrapper-ready-3"
  fi
  start_wineserver
}

# The binary path of service $1 as the service manager stores it, which is the path the launcher
# hashes. Wine's sc has no qc; the service manager keeps the path in the service's ImagePath value.
service_binary_path() {
  wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$1" /v ImagePath </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p'
}

# For a benchmark that runs the real launcher. `bench_remove_service NAME` stops and deletes a
# driver service of its own. `bench_install_launcher WORK SERVICE GAME PROJECT`, with the programs
# installed in WORK/install, installs the sample driver there as the kernel driver service SERVICE
# and writes the configuration for GAME (a file in WORK/install: it is hashed); it sets `driver`
# to the service's binary path and leaves the current directory in WORK/install.
bench_win() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
bench_remove_service() {
  bench_win sc stop "$1" >/dev/null || true
  bench_win sc delete "$1" >/dev/null || true
}
bench_install_launcher() {
  local work="$1" service="$2" game="$3" project="$4"
  bench_remove_service "$service"  # a leftover of an interrupted run
  bench_win sc create "$service" type= kernel \
    binPath= "$(winepath -w "$work/install/driver/sample_driver.sys" 2>/dev/null)" >/dev/null
  driver="$(service_binary_path "$service")"
  [ -n "$driver" ] || { echo "the service $service was not created" >&2; return 1; }
  cd "$work/install"
  bench_win tools/bootstrapdata.exe create --service "$service" --game "$game" --driver "$driver" \
    --project "$project" --first-party-project "${project}_fp" --platform steam --build release \
    --out bootstrap.data.bin >/dev/null
  [ -f bootstrap.data.bin ] || { echo "bootstrapdata create wrote no configuration" >&2; return 1; }
}
