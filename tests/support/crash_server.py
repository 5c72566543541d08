#!/usr/bin/python3
# A loopback crash server for the reporter's delivery tests, the demo and the bench: it takes
# Breakpad/Crashpad minidump uploads (multipart/form-data POST, optionally gzip-encoded) and
# answers each request as its script says. Run it with Debian's own python3, which sees Debian's
# python3-multipart.
#
#   crash_server.py --out FOLDER [--script FILE] [--tls CERT KEY | --self-signed] [--closed-port]
#                   [--keep-body] [--server sentry|socorro|bugsplat|backtrace]
#
# It binds 127.0.0.1 on a free port and writes the port and a newline to FOLDER/port (whole, then renamed),
# then serves until FOLDER/stop appears. Every request it receives is kept as
# FOLDER/request-N/ (N from 1): request.json (method, path, headers, body sizes, chunked or not,
# form fields, file parts with their file names and sizes, the answer given) and each file part's
# bytes under its field name (with --keep-body also body.bin, the body as received). --self-signed serves https with a certificate made for the run by
# openssl (trusted by nobody). With --closed-port it binds, writes the port, closes it and ends:
# a port where nobody listens.
#
# The script is a JSON list of answers, one per request in order; the last one repeats. Each is an
# object: {"status": 200, "body": "text", "headers": {"Retry-After": "2"}}, or {"stall": seconds}
# (hold the answer that long, then close without one), or {"drop": true} (close at once, no answer);
# "delay": seconds holds an answer that long before it is given; "until": "NAME" holds it until
# FOLDER/NAME exists (at most 60 s), so that a test can act while the reporter waits for it;
# "content_type" replaces the answer's Content-Type (text/plain); "early": true gives the answer
# before the body is read, then closes the connection with the body unread (a server refusing a
# large body at once).
# The default is a single {"status": 200, "body": "<a new id>"}.
#
# With --server the server stands in for that crash server (stand_in_servers.py): it enforces that
# server's rules on every request and answers a 200 without a body of the script's as that server
# would, with its refusal or with its id; request.json then holds "stand_in" with its verdict.
import argparse
import gzip
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import uuid

import stand_in_servers
from multipart.multipart import MultipartParser, parse_options_header


def write_whole(path, data):
    temporary = path + ".new"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def parse_multipart(body, boundary):
    """The parts of a multipart/form-data body: [(headers dict, bytes)], read by python3-multipart."""
    parts = []
    current = {}

    def begin():
        current.clear()
        current.update(headers={}, field=b"", value=b"", data=[])

    def header_field(data, start, end):
        current["field"] += data[start:end]

    def header_value(data, start, end):
        current["value"] += data[start:end]

    def header_end():
        current["headers"][current["field"].decode("latin-1").lower()] = current["value"].decode("utf-8")
        current["field"], current["value"] = b"", b""

    def data(data, start, end):
        current["data"].append(data[start:end])

    def part_end():
        parts.append((dict(current["headers"]), b"".join(current["data"])))

    parser = MultipartParser(boundary, callbacks={
        "on_part_begin": begin, "on_header_field": header_field, "on_header_value": header_value,
        "on_header_end": header_end, "on_part_data": data, "on_part_end": part_end})
    parser.write(body)
    parser.finalize()
    return parts


class Server:
    def __init__(self, out, script):
        self.out = out
        self.script = script or [{"status": 200}]
        self.count = 0
        self.keep_body = False
        self.kind = None  # a stand-in's server, or None
        self.lock = threading.Lock()

    def next_answer(self):
        with self.lock:
            self.count += 1
            number = self.count
        answer = self.script[min(number, len(self.script)) - 1]
        return number, answer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        server = self.server.crash_server
        number, answer = server.next_answer()
        folder = os.path.join(server.out, "request-%d" % number)
        os.makedirs(folder, exist_ok=True)
        record = {"number": number, "method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "received_at": time.time()}
        if answer.get("early"):
            record["answer"] = answer
            record["early"] = True
            write_whole(os.path.join(folder, "request.json"), json.dumps(record, indent=1).encode())
            reply = answer.get("body", "").encode()
            self.send_response(int(answer.get("status", 413)))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)
            self.wfile.flush()
            # Closed with the body unread and a reset, as a server does that will not read it.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        record["chunked"] = chunked
        length = self.headers.get("Content-Length")
        record["content_length"] = int(length) if length is not None else None
        raw = b""
        try:
            if chunked:
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        self.rfile.readline()
                        break
                    raw += self.rfile.read(size)
                    self.rfile.readline()
            elif length is not None:
                raw = self.rfile.read(int(length))
        except OSError as error:
            record["read_error"] = str(error)
        record["body_bytes"] = len(raw)
        record["body_sha256"] = hashlib.sha256(raw).hexdigest()
        body = raw
        encoding = self.headers.get("Content-Encoding", "").lower()
        record["gzip"] = encoding == "gzip"
        data_by_name = {}
        try:
            if encoding == "gzip":
                record["gzip_error"] = True
                body = gzip.decompress(raw)
                del record["gzip_error"]
            record["decoded_bytes"] = len(body)
            content_type, options = parse_options_header(self.headers.get("Content-Type", ""))
            record["content_type"] = content_type.decode("latin-1")
            fields, field_names, files = {}, [], []
            if content_type == b"multipart/form-data":
                for headers, data in parse_multipart(body, options[b"boundary"]):
                    _, disposition = parse_options_header(headers.get("content-disposition", ""))
                    name = disposition.get(b"name", b"").decode("utf-8")
                    if b"filename" in disposition:
                        filename = disposition[b"filename"].decode("utf-8")
                        data_by_name[name] = data
                        files.append({"name": name, "filename": filename, "size": len(data),
                                      "sha256": hashlib.sha256(data).hexdigest(),
                                      "content_type": headers.get("content-type", "")})
                        safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in name) or "part"
                        with open(os.path.join(folder, "part-" + safe), "wb") as f:
                            f.write(data)
                    else:
                        fields[name] = data.decode("utf-8", "replace")
                        field_names.append(name)
            record["fields"] = fields
            record["field_names"] = field_names  # in order, each as often as it came
            record["files"] = files
        except Exception as error:  # a body the parser refuses is a finding of its own
            record["parse_error"] = repr(error)
        if server.kind and not answer.get("drop") and "stall" not in answer and \
                int(answer.get("status", 200)) == 200 and answer.get("body") is None:
            refusal = stand_in_servers.judge(server.kind, record, record.get("files", []), data_by_name)
            answer = dict(answer, **(refusal or stand_in_servers.success(server.kind)))
        record["answer"] = answer
        status = int(answer.get("status", 200))
        text = answer.get("body")
        if text is None:
            text = str(uuid.uuid4()) if status == 200 else ""
        if not answer.get("drop") and "stall" not in answer:
            record["answer_body"] = text
        if server.keep_body:
            with open(os.path.join(folder, "body.bin"), "wb") as f:
                f.write(raw)
        write_whole(os.path.join(folder, "request.json"), json.dumps(record, indent=1).encode())
        if answer.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "stall" in answer:
            time.sleep(float(answer["stall"]))
            self.close_connection = True
            return
        time.sleep(float(answer.get("delay", 0)))
        if "until" in answer:
            marker = os.path.join(server.out, answer["until"])
            end = time.time() + 60
            while not os.path.exists(marker) and time.time() < end:
                time.sleep(0.02)
        reply = text.encode()
        self.send_response(status)
        for key, value in answer.get("headers", {}).items():
            self.send_header(key, value)
        self.send_header("Content-Type", answer.get("content_type", "text/plain"))
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--out", required=True)
    arguments.add_argument("--script")
    arguments.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    arguments.add_argument("--self-signed", action="store_true")
    arguments.add_argument("--closed-port", action="store_true")
    arguments.add_argument("--keep-body", action="store_true")
    arguments.add_argument("--server", choices=stand_in_servers.KINDS)
    options = arguments.parse_args()
    os.makedirs(options.out, exist_ok=True)
    if options.closed_port:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        write_whole(os.path.join(options.out, "port"), str(port).encode() + b"\n")
        return 0
    script = None
    if options.script:
        with open(options.script, "rb") as f:
            script = json.loads(f.read().decode("utf-8-sig"))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.crash_server = Server(options.out, script)
    httpd.crash_server.keep_body = options.keep_body
    httpd.crash_server.kind = options.server
    if options.self_signed:
        cert, key = os.path.join(options.out, "cert.pem"), os.path.join(options.out, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        options.tls = [cert, key]
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls[0], options.tls[1])
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    write_whole(os.path.join(options.out, "port"), str(httpd.server_address[1]).encode() + b"\n")
    stop = os.path.join(options.out, "stop")
    # A guard: a server whose test died ends by itself after ten minutes.
    for _ in range(6000):
        if os.path.exists(stop):
            break
        time.sleep(0.1)
    httpd.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
