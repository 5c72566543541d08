# The rules of four crash servers, as their public documentation (and, for Sentry's Relay and
# Socorro's collector Antenna, their public source) states them, for crash_server.py --server NAME.
# Each judge takes what the server received and returns its refusal, an answer of that server's own
# form, or None when it takes the report; success() gives the answer of a report taken.
#
#   sentry     POST /api/<project>/minidump/?sentry_key=<key>; a file part "upload_file_minidump"
#              that starts "MDMP"; every other file part is an attachment. Answers {"id": "<uuid>"}.
#   socorro    multipart/form-data with a boundary and a Content-Length; ASCII part names; dumps as
#              application/octet-stream; at least one annotation; a ProductName, or the throttler's
#              "Discarded=rule_unsupported_product" (200). Malformed: 400 "Discarded=malformed_...".
#              Answers "CrashID=bp-<uuid>".
#   bugsplat   POST /post/bp/crash/crashpad.php; fields database, product, version and
#              format=minidump; "upload_file_minidump". Answers {"status": "success", "crashId": N, ...}.
#   backtrace  POST /<universe>/<token>/minidump; "upload_file_minidump"; of the other file parts
#              only "attachment_<name>" ones are kept, the rest ignored. Answers
#              {"response": "ok", "_rxid": "<id>"}.
import itertools
import json
import re
import time
import uuid

KINDS = ("sentry", "socorro", "bugsplat", "backtrace")
_bugsplat_ids = itertools.count(1001)


def _json(status, value):
    return {"status": status, "body": json.dumps(value), "content_type": "application/json"}


def _text(status, text):
    return {"status": status, "body": text, "content_type": "text/plain"}


def _minidump(files, data):
    for part in files:
        if part["name"] == "upload_file_minidump":
            return data.get("upload_file_minidump", b"")
    return None


def judge_sentry(record, files, data):
    path, _, query = record["path"].partition("?")
    if not re.fullmatch(r"/api/[0-9]+/minidump/?", path):
        return _json(404, {"detail": "not found"})
    if "sentry_key=" not in query and "x-sentry-auth" not in record["headers"]:
        return _json(401, {"detail": "missing authorization information"})
    if record.get("content_type") != "multipart/form-data" or "parse_error" in record:
        return _json(400, {"detail": "invalid multipart data"})
    dump = _minidump(files, data)
    if dump is None:
        return _json(400, {"detail": "missing minidump"})
    if not dump.startswith(b"MDMP"):
        return _json(400, {"detail": "invalid minidump"})
    record["stand_in"]["attachments"] = [f["filename"] or f["name"] for f in files if f["name"] != "upload_file_minidump"]
    return None


def judge_socorro(record, files, data):
    def malformed(reason):
        return _text(400, "Discarded=malformed_" + reason)

    if record.get("content_length") is None:
        return malformed("no_content_length")
    content_type = record["headers"].get("content-type", "")
    if not content_type:
        return malformed("no_content_type")
    if record.get("content_type") not in ("multipart/form-data", "multipart/mixed"):
        return malformed("wrong_content_type")
    if "boundary=" not in content_type:
        return malformed("no_boundary")
    if record.get("gzip_error"):
        return malformed("bad_gzip")
    if "parse_error" in record:
        return malformed("bad_multipart")
    names = list(record["fields"]) + [f["name"] for f in files]
    if any(not name.isascii() or not name for name in names):
        return malformed("bad_part_name")
    if any(f["content_type"] != "application/octet-stream" for f in files):
        return malformed("bad_dump_content_type")
    if not record["fields"]:
        return malformed("no_annotations")
    if not record["fields"].get("ProductName"):
        return _text(200, "Discarded=rule_unsupported_product")
    record["stand_in"]["dumps"] = [f["name"] for f in files]
    return None


def judge_bugsplat(record, files, data):
    if record["path"].partition("?")[0] != "/post/bp/crash/crashpad.php":
        return _json(404, {"status": "fail", "message": "not found"})
    if "parse_error" in record:
        return _json(400, {"status": "fail", "message": "the post is not multipart/form-data"})
    fields = record["fields"]
    missing = [name for name in ("database", "product", "version") if not fields.get(name)]
    if missing:
        return _json(400, {"status": "fail", "message": "missing " + ", ".join(missing)})
    if fields.get("format") != "minidump":
        return _json(400, {"status": "fail", "message": "format must be minidump"})
    if _minidump(files, data) is None:
        return _json(400, {"status": "fail", "message": "no upload_file_minidump"})
    record["stand_in"]["attachments"] = [f["filename"] or f["name"] for f in files if f["name"] != "upload_file_minidump"]
    return None


def judge_backtrace(record, files, data):
    parts = record["path"].partition("?")[0].strip("/").split("/")
    if len(parts) != 3 or parts[2] != "minidump" or not parts[0] or not parts[1]:
        return _json(404, {"response": "error", "message": "not found"})
    if "parse_error" in record or _minidump(files, data) is None:
        return _json(400, {"response": "error", "message": "no minidump"})
    kept, ignored = [], []
    for f in files:
        if f["name"] == "upload_file_minidump":
            continue
        if f["name"].startswith("attachment_") and len(f["name"]) > len("attachment_"):
            kept.append(f["name"][len("attachment_"):])
        else:
            ignored.append(f["name"])
    record["stand_in"]["attachments"] = kept
    record["stand_in"]["ignored"] = ignored
    return None


def judge(kind, record, files, data):
    """The server's refusal of the request described by `record` (an answer), or None when taken."""
    record["stand_in"] = {"server": kind}
    refusal = globals()["judge_" + kind](record, files, data)
    record["stand_in"]["verdict"] = "taken" if refusal is None else refusal["body"]
    return refusal


def success(kind):
    """The answer of `kind` to a report it took."""
    if kind == "sentry":
        return _json(200, {"id": uuid.uuid4().hex})
    if kind == "socorro":
        # Antenna's ids end in the throttle result and the date they were taken.
        return _text(200, "CrashID=bp-%s0%s\n" % (str(uuid.uuid4())[:-7], time.strftime("%y%m%d", time.gmtime())))
    if kind == "bugsplat":
        crash_id = next(_bugsplat_ids)
        return _json(200, {"status": "success", "current_server_time": int(time.time()),
                           "message": "Crash successfully posted", "crashId": crash_id,
                           "infoUrl": "https://app.bugsplat.com/v2/crash?id=%d" % crash_id})
    return _json(200, {"response": "ok", "_rxid": uuid.uuid4().hex})
