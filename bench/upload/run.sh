#!/usr/bin/env bash
# Crash delivery: the body's size with gzip against the same report without it, and the delivery
# time through the real reporter (from the shared mutex's release to the delivered answer) against
# the very same bodies posted by a plain Python client to the same loopback server in the same run.
# Usage: bench/upload/run.sh [runs] (after scripts/build).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
use_wine_prefix
ensure_wine_prefix
runs="${1:-5}"
work="$build_dir/bench/upload"
rm -rf "$work"
mkdir -p "$work/install"
server="$work/server"
mkdir -p "$server"
/usr/bin/python3 "$root/tests/support/crash_server.py" --out "$server" --keep-body </dev/null >"$work/server.log" 2>&1 &
trap 'touch "$server/stop"; stop_wineserver' EXIT
for _ in $(seq 1 100); do [ -s "$server/port" ] && break; sleep 0.1; done
[ -s "$server/port" ] || { echo "the crash server did not start" >&2; exit 1; }
port="$(cat "$server/port")"
cp "$build_dir/bin/bootstrappercrashhandler.exe" "$work/install/"
settings() {
  printf '[upload]\r\nurl=http://127.0.0.1:%s/submit\r\ntimeout_s=10\r\ndeadline_s=30\r\ngzip=%s\r\n' "$port" "$1" \
    >"$work/install/bootstrappercrashhandler.ini"
}
reporter="$(winepath -w "$work/install/bootstrappercrashhandler.exe" 2>/dev/null)"
bench() { wine "$build_dir/bin/upload_bench.exe" --reporter "$reporter" --work "$(winepath -w "$work/$1" 2>/dev/null)" \
  --runs "$2" </dev/null | tr -d '\r'; }

echo "the report of crash_test_host's access violation (a development build): its minidump and info.json"
settings 1
bench gzip "$runs" >"$work/gzip.out"
settings 0
bench plain 1 >"$work/plain.out"

/usr/bin/python3 - "$server" "$port" "$work/gzip.out" "$runs" <<'PY'
import glob, http.client, json, os, statistics, sys, time
server, port, out, runs = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
requests = [json.load(open(p)) for p in sorted(glob.glob(os.path.join(server, "request-*", "request.json")),
                                                  key=lambda p: int(p.split("request-")[-1].split(os.sep)[0]))]
gzip_requests = [r for r in requests if r["gzip"]][:runs]
plain_requests = [r for r in requests if not r["gzip"]][:1]
if len(gzip_requests) != runs or len(plain_requests) != 1:
    sys.exit("the server did not receive every run's report: %d gzip, %d plain" % (len(gzip_requests), len(plain_requests)))
gzip_size = statistics.median(r["body_bytes"] for r in gzip_requests)
plain_size = plain_requests[0]["body_bytes"]
reporter_ms = [float(line.split()[2]) for line in open(out) if line.startswith("RUN ")]
transfer_ms = [float(line.split()[3]) for line in open(out) if line.startswith("RUN ")]
print("reporter's deliveries (ms): %s; of which the transfer: %s" % (
    ", ".join("%.0f" % ms for ms in reporter_ms), ", ".join("%.0f" % ms for ms in transfer_ms)))

# The baseline: each body the reporter sent, posted again as it arrived, timed from the connection
# to the whole answer.
client_ms = []
for request in gzip_requests:
    body = open(os.path.join(server, "request-%d" % request["number"], "body.bin"), "rb").read()
    headers = {"Content-Type": request["headers"]["content-type"], "Content-Encoding": "gzip",
               "Content-Length": str(len(body))}
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("POST", "/submit", body=body, headers=headers)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    client_ms.append((time.perf_counter() - start) * 1000)
    if answer.status != 200:
        sys.exit("the baseline post was answered %d" % answer.status)
print("plain Python client, same bodies (ms): %s" % ", ".join("%.1f" % ms for ms in client_ms))
print("bodies: %d bytes with gzip, %d without (decoded %d)" % (gzip_size, plain_size, gzip_requests[0]["decoded_bytes"]))
reporter = statistics.median(reporter_ms)
client = statistics.median(client_ms)
print("BENCH upload: body size of the report, gzip|%.1f KiB|%.1f KiB (gzip=0)|%.3f|<=0.50"
      % (gzip_size / 1024, plain_size / 1024, gzip_size / plain_size))
transfer = statistics.median(transfer_ms)
# Loose bounds: the reporter under Wine loads WinHTTP and writes its manifest on the way; a bound
# catches a wait that should not be there (a fixed pause, a retry), not a few milliseconds.
print("BENCH upload: delivery, mutex release to the delivered answer|%.0f ms|%.1f ms (plain Python client, same body)|%.2f|<=20"
      % (reporter, client, reporter / client))
print("BENCH upload: transfer alone, body built to the answer|%.0f ms|%.1f ms (plain Python client, same body)|%.2f|<=10"
      % (transfer, client, transfer / client))
PY
