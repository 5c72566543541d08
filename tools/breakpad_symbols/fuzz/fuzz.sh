#!/usr/bin/env bash
# fuzz.sh pe|dwarf [SECONDS]: builds the symbol tool's fuzz target for this machine (clang's
# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer; the readers are plain C++ over
# bytes) and runs it for SECONDS (300 unless given) from seeds made of a small MinGW program with
# DWARF 4 and DWARF 5. Each input that fails is minimised and copied into
# tests/tools/breakpad_symbols/corpus/<target>/, where the test suite replays it as a case of its own.
# Work files go to build/fuzz/<target>/.
set -euo pipefail
target="${1:?usage: fuzz.sh pe|dwarf [SECONDS]}"
seconds="${2:-300}"
case "$target" in pe | dwarf) ;; *) echo "usage: fuzz.sh pe|dwarf [SECONDS]" >&2; exit 2 ;; esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work="$root/build/fuzz/$target"
corpus="$root/tests/tools/breakpad_symbols/corpus/$target"
mkdir -p "$work/seeds" "$work/corpus" "$work/found" "$corpus"

flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$here" -I"$here/..")
clang++ "${flags[@]}" "$here/${target}_fuzzer.cpp" "$here/fuzz_inputs.cpp" "$here"/../{dwarf_info,dwarf_lines,pe_file,symbol_file,unwind_cfi}.cpp \
  -o "$work/${target}_fuzzer"

# Seeds: a small program in both DWARF versions, as an image (pe) or as its DWARF sections (dwarf).
cat >"$work/seed.cpp" <<'CPP'
namespace game {
struct Counter { int value = 0; __attribute__((always_inline)) inline void Add(int by) { value += by; } };
__attribute__((noinline)) int Count(int n) { Counter counter; for (int i = 0; i < n; ++i) counter.Add(i); return counter.value; }
}  // namespace game
extern "C" int entry() { return game::Count(7); }
CPP
for version in 4 5; do
  image="$work/seed-dwarf$version.exe"
  x86_64-w64-mingw32-g++-posix -gdwarf-$version -O2 -nostdlib -Wl,--entry,entry -Wl,--build-id \
    "-Wl,--pdb=$work/seed.pdb" "$work/seed.cpp" -o "$image"
  if [ "$target" = pe ]; then
    cp "$image" "$work/seeds/"
  else
    # The image's DWARF sections, found through its section table (long names in the string table).
    python3 - "$image" "$work/seeds/dwarf$version" <<'PY'
import struct, sys
image = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", image, 0x3C)[0]
count, = struct.unpack_from("<H", image, pe + 6)
symbols, symbol_count = struct.unpack_from("<II", image, pe + 12)
table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
strings = symbols + 18 * symbol_count
sections = {}
for i in range(count):
    header = image[table + 40 * i: table + 40 * (i + 1)]
    name = header[:8].rstrip(b"\0").decode()
    if name.startswith("/"):
        start = strings + int(name[1:])
        name = image[start:image.index(b"\0", start)].decode()
    virtual_size, _, raw_size, raw_offset = struct.unpack_from("<IIII", header, 8)
    sections[name] = image[raw_offset: raw_offset + min(virtual_size or raw_size, raw_size)]
with open(sys.argv[2], "wb") as seed:
    for name in (".debug_line", ".debug_info", ".debug_abbrev", ".debug_str", ".debug_line_str",
                 ".debug_str_offsets", ".debug_addr", ".debug_ranges", ".debug_rnglists"):
        data = sections.get(name, b"")
        seed.write(struct.pack("<I", len(data)) + data)
PY
  fi
done
cp "$corpus"/* "$work/corpus/" 2>/dev/null || true

cd "$work/found"
status=0
"$work/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  "$work/corpus" "$work/seeds" || status=$?
for input in crash-* leak-* timeout-* oom-*; do
  [ -f "$input" ] || continue
  "$work/${target}_fuzzer" -minimize_crash=1 -runs=2000 -exact_artifact_path="$work/found/min-$input" "$input" >/dev/null 2>&1 ||
    cp "$input" "min-$input"
  [ -f "min-$input" ] || cp "$input" "min-$input"
  cp "min-$input" "$corpus/${input%%-*}-$(sha1sum "min-$input" | cut -c1-12)"
  echo "found: $corpus/${input%%-*}-$(sha1sum "min-$input" | cut -c1-12)"
  rm -f "$input" "min-$input"
done
exit "$status"
