#!/usr/bin/env bash
# Crash delivery: the body's size with gzip against the same report without it; the delivery time
# through the real reporter (from the shared mutex's release to the delivered answer) and the
# transfer alone, each against the least a delivery must do, timed under the same Wine in the same
# run (upload_bench --baseline: the manifest written new, flushed and renamed, then the very body
# posted over a plain socket); and server=sentry against today's form, runs taken in turns.
# The server is the Sentry stand-in (tests/support/stand_in_servers.py), which takes both forms.
# Usage: bench/upload/run.sh [runs] (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
runs="${1:-7}"
work="$build_dir/bench/upload"
rm -rf "$work"
mkdir -p "$work/install"
server="$work/server"
mkdir -p "$server"
/usr/bin/python3 "$root/tests/support/crash_server.py" --out "$server" --keep-body --server sentry \
  </dev/null >"$work/server.log" 2>&1 &
trap 'touch "$server/stop"; stop_wineserver' EXIT
for _ in $(seq 1 100); do [ -s "$server/port" ] && break; sleep 0.1; done
[ -s "$server/port" ] || { echo "the crash server did not start" >&2; exit 1; }
port="$(cat "$server/port")"
cp "$build_dir/bin/bootstrappercrashhandler.exe" "$work/install/"
settings() {
  printf '[upload]\r\nurl=http://127.0.0.1:%s/api/42/minidump/?sentry_key=bench\r\ntimeout_s=10\r\ndeadline_s=30\r\ngzip=%s\r\n%s' \
    "$port" "$1" "${2:+server=$2\r\n}" >"$work/install/bootstrappercrashhandler.ini"
}
winpath() { winepath -w "$1" 2>/dev/null; }
reporter="$(winpath "$work/install/bootstrappercrashhandler.exe")"
bench() { wine "$build_dir/bin/upload_bench.exe" --reporter "$reporter" --work "$(winpath "$work/$1")" \
  --runs 1 </dev/null | tr -d '\r' | sed "s/^RUN 1 /RUN $2 /"; }

echo "the report of crash_test_host's access violation (a development build): its minidump and info.json"
# Today's form and server=sentry in turns, so that a drift of the machine falls on both alike.
: >"$work/form.out"
: >"$work/sentry.out"
for run in $(seq 1 "$runs"); do
  settings 1 ""
  bench "form-$run" "$run" >>"$work/form.out"
  settings 1 sentry
  bench "sentry-$run" "$run" >>"$work/sentry.out"
done
settings 0 ""
bench plain 1 >"$work/plain.out"

# The baseline, once for each body of today's form, in the order the runs were taken.
/usr/bin/python3 - "$server" "$runs" >"$work/baseline.list" <<'PY'
import glob, json, os, sys
server, runs = sys.argv[1], int(sys.argv[2])
requests = [json.load(open(p)) for p in sorted(glob.glob(os.path.join(server, "request-*", "request.json")),
                                                  key=lambda p: int(p.split("request-")[-1].split(os.sep)[0]))]
if len(requests) != 2 * runs + 1 or any(r.get("stand_in", {}).get("verdict") != "taken" for r in requests):
    sys.exit("the server did not take each run's report once: %d requests" % len(requests))
for request in requests[0:2 * runs:2]:
    print(request["number"], request["headers"]["content-type"])
PY
: >"$work/baseline.out"
while read -r number content_type; do
  wine "$build_dir/bin/upload_bench.exe" --baseline --port "$port" --content-type "$content_type" \
    --body "$(winpath "$server/request-$number/body.bin")" \
    --manifest "$(winpath "$(ls -d "$work"/form-1/run-1/crash_reports/uploaded/2*/ | head -n 1)manifest.json")" \
    --scratch "$(winpath "$work/baseline")" </dev/null | tr -d '\r' >>"$work/baseline.out"
done <"$work/baseline.list"

/usr/bin/python3 - "$server" "$port" "$work" "$runs" <<'PY'
import glob, http.client, json, os, statistics, sys, time
server, port, work, runs = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
requests = [json.load(open(p)) for p in sorted(glob.glob(os.path.join(server, "request-*", "request.json")),
                                                  key=lambda p: int(p.split("request-")[-1].split(os.sep)[0]))]
form_requests, plain_request = requests[0:2 * runs:2], requests[2 * runs]
def runs_of(name):
    return [line.split() for line in open(os.path.join(work, name + ".out")) if line.startswith(("RUN ", "BASE "))]
form = runs_of("form")
sentry = runs_of("sentry")
base = runs_of("baseline")
if len(form) != runs or len(sentry) != runs or len(base) != runs:
    sys.exit("a run gave no figure: %d form, %d sentry, %d baseline" % (len(form), len(sentry), len(base)))
form_ms = [float(r[2]) for r in form]
transfer_ms = [float(r[3]) for r in form]
sentry_ms = [float(r[2]) for r in sentry]
base_ms = [float(r[1]) for r in base]
post_ms = [float(r[2]) for r in base]
print("today's form, deliveries (ms): %s; of which the transfer: %s" % (
    ", ".join("%.0f" % ms for ms in form_ms), ", ".join("%.0f" % ms for ms in transfer_ms)))
print("server=sentry, deliveries (ms): %s" % ", ".join("%.0f" % ms for ms in sentry_ms))
print("the least a delivery must do under Wine, same bodies (ms): %s; of which the post: %s" % (
    ", ".join("%.1f" % ms for ms in base_ms), ", ".join("%.1f" % ms for ms in post_ms)))

# For comparison only: each body posted again by a plain Python client on the host, outside Wine.
client_ms = []
for request in form_requests:
    body = open(os.path.join(server, "request-%d" % request["number"], "body.bin"), "rb").read()
    headers = {"Content-Type": request["headers"]["content-type"], "Content-Encoding": "gzip",
               "Content-Length": str(len(body))}
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("POST", "/api/42/minidump/?sentry_key=bench", body=body, headers=headers)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    client_ms.append((time.perf_counter() - start) * 1000)
print("a plain Python client on the host, outside Wine, same bodies (ms): %s"
      % ", ".join("%.1f" % ms for ms in client_ms))

gzip_size = statistics.median(r["body_bytes"] for r in form_requests)
plain_size = plain_request["body_bytes"]
print("bodies: %d bytes with gzip, %d without (decoded %d)" % (gzip_size, plain_size, form_requests[0]["decoded_bytes"]))
print("BENCH upload: body size of the report, gzip|%.1f KiB|%.1f KiB (gzip=0)|%.3f|<=0.50"
      % (gzip_size / 1024, plain_size / 1024, gzip_size / plain_size))
delivery, baseline = statistics.median(form_ms), statistics.median(base_ms)
transfer, post = statistics.median(transfer_ms), statistics.median(post_ms)
# The reporter holds its folders verified from the drive down, builds and compresses the body and
# posts through WinHTTP; a bound catches a wait that should not be there (a fixed pause, a retry, a
# second walk of the folders), which adds tens of milliseconds, not the few of those steps.
print("BENCH upload: delivery, mutex release to the delivered answer|%.0f ms|%.1f ms (record and post, plain calls)|%.2f|<=8"
      % (delivery, baseline, delivery / baseline))
print("BENCH upload: transfer alone, body built to the answer|%.0f ms|%.1f ms (the same body over a plain socket)|%.2f|<=5"
      % (transfer, post, transfer / post))
print("BENCH upload: delivery with server=sentry|%.0f ms|%.0f ms (today's form, runs in turns)|%.2f|<=1.1"
      % (statistics.median(sentry_ms), delivery, statistics.median(sentry_ms) / delivery))
PY
