#!/usr/bin/env python3
# Decodes a metrics file record by record with protoc and the schema: every
# record must be a whole length-delimited Record, the first the version {1, 1}.
#   metrics_decode.py PROTOC PROTO_DIR FILE
import subprocess
import sys

protoc, proto_dir, path = sys.argv[1:4]
data = open(path, "rb").read()


def varint(buf, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(buf):
            raise SystemExit("truncated length prefix at byte %d" % pos)
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


records, pos = [], 0
while pos < len(data):
    length, pos = varint(data, pos)
    if pos + length > len(data):
        raise SystemExit("record at byte %d runs past the end of the file" % pos)
    records.append(data[pos:pos + length])
    pos += length

decoded = []
for i, rec in enumerate(records):
    raw = subprocess.run([protoc, "--decode_raw"], input=rec, capture_output=True)
    if raw.returncode != 0:
        raise SystemExit("record %d is not a protobuf message: %s" % (i, raw.stderr.decode()))
    typed = subprocess.run([protoc, "-I", proto_dir, "--decode=kvb.metrics.Record", "u_metrics.proto"],
                           input=rec, capture_output=True)
    if typed.returncode != 0:
        raise SystemExit("record %d does not decode as a Record: %s" % (i, typed.stderr.decode()))
    decoded.append(typed.stdout.decode())

if not decoded:
    raise SystemExit("empty metrics file")
want_version = "version {\n  major: 1\n  minor: 1\n}\n"
if decoded[0] != want_version:
    raise SystemExit("first record is not the version record:\n" + decoded[0])
kinds = [d.split(" ", 1)[0] for d in decoded]
for kind in ("session_frame", "used", "system_frame", "system_gpu_info", "system_present_info"):
    if kind not in kinds:
        raise SystemExit("no %s record among %s" % (kind, kinds))
if "session_id: -1" not in "".join(decoded):
    raise SystemExit("the negative session id did not survive")
print("%d records decoded: %s" % (len(decoded), ", ".join(kinds)))
