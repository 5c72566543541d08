#!/usr/bin/env bash
# Runs one test program under Wine for ctest. Under heavy load Wine now and then ends a start at once,
# before the program has run a line: no output at all and a failure status. Every test program
# prints before it tests anything (GoogleTest's first line), so such a start is tried once more;
# a program that ran and failed is never run again.
wine="$1"
shift
output="$(mktemp)" || exit 1
trap 'rm -f "$output"' EXIT
for attempt in 1 2; do
  "$wine" "$@" 2>&1 | tee "$output"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$output" ]; then break; fi
  echo "wine ended the start of $1 before it ran (status $status)" >&2
done
exit "$status"
