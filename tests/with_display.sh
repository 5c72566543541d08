#!/usr/bin/env bash
# Runs one test program with a virtual X display of its own (Debian's Xvfb), for the cases that open
# windows: under Wine a window needs an X server. Xvfb picks a free display number and writes it to
# the descriptor given with -displayfd, so parallel cases never share one. Listing the cases needs
# no display.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
command -v Xvfb >/dev/null || { echo "Xvfb is missing (Debian package xvfb)" >&2; exit 1; }
number_file="$(mktemp)" || exit 1
Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp 7>"$number_file" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$number_file"' EXIT
for _ in $(seq 1 100); do
  [ -s "$number_file" ] && break
  kill -0 "$server" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$number_file" ] || { echo "Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$number_file")"
"$@"
