#!/usr/bin/env python3
"""Reads what Windows programs printed under the Khronos validation layer
(scripts/vk-validation.sh turns it on) and says what it found.

  vk_validation_scan.py [--label L] [--layer required|optional] [--record R]
                        [--expect-errors | --report-only] FILE...

Prints "validation: N errors" (with the label after it when given), a line
saying whether the layer loaded with synchronization validation, and the
errors themselves. An error is every "Validation Error" message, and every
"Validation Warning" that names a VUID or a SYNC-HAZARD; messages on the list
NOT_OURS below are counted apart and do not fail the run.

Exit status: 0 when the layer loaded (or was optional and absent) and no
error was found; 1 otherwise. With --expect-errors (the harness's negative
control) the other way round: 0 only when the layer loaded and found an
error. With --report-only (programs whose errors are known and not mended
yet, listed in tests/CMakeLists.txt) everything is printed the same and the
status is 0.

With --record, one line "LABEL validated|no-instance ERRORS MODE" (MODE: fail,
report or expect-errors) is added to the file R (the run's count of validated
programs, scripts/in-chroot/test-cost.py).
"""
import argparse
import os
import re
import sys

HEADER = re.compile(r"Validation (Error|Warning|Information|Performance Warning): \[ (\S+) \]")
ACTIVE = "Khronos Validation Layer Active"
SYNC_ON = "SYNCHRONIZATION_VALIDATION"

# Messages from the validation of calls this project does not make: the
# platform's own translation layers (Wine's vkd3d under D3D12, winevulkan)
# and Mesa. Each entry: (message id, a text the message must contain, why).
# A message is left out only when both match; nothing here turns a check off.
NOT_OURS = [
]


class Message:
    def __init__(self, severity, ident, first):
        self.severity = severity
        self.ident = ident
        self.lines = [first]

    @property
    def text(self):
        return "\n".join(self.lines)

    def is_error(self):
        if self.severity == "Error":
            return True
        return self.severity == "Warning" and (self.ident.startswith("VUID-") or "SYNC-HAZARD" in self.ident)

    def not_ours(self):
        for ident, needle, _why in NOT_OURS:
            if self.ident == ident and needle in self.text:
                return True
        return False

    def summary(self):
        body = [l.strip() for l in self.lines[1:] if l.strip()]
        return "%s [ %s ] %s" % (self.severity, self.ident, body[0] if body else "")


def parse(text):
    # A message is its header line, its text, then after a blank line an
    # "Objects: N" list indented below it; the first other line after a
    # blank one is the program's own again.
    messages = []
    current = None
    after_blank = False
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        m = HEADER.search(line)
        if m:
            current = Message(m.group(1), m.group(2), line)
            messages.append(current)
            after_blank = False
        elif current is not None:
            if not line.strip():
                after_blank = True
            elif after_blank and not (line.startswith("Objects:") or line[:1].isspace()):
                current = None
            else:
                current.lines.append(line)
    return messages


def verdict(messages):
    active = [m for m in messages if ACTIVE in m.text]
    errors = [m for m in messages if m.is_error() and not m.not_ours()]
    filtered = [m for m in messages if m.is_error() and m.not_ours()]
    return {
        "active": bool(active),
        "sync": any(SYNC_ON in m.text for m in active),
        "errors": errors,
        "filtered": filtered,
    }


def report(v, label, layer, expect_errors, out, report_only=False):
    suffix = " (%s)" % label if label else ""
    if v["active"]:
        out.write("validation: Khronos Validation Layer Active, synchronization validation %s%s\n"
                  % ("on" if v["sync"] else "OFF", suffix))
    elif layer == "required":
        out.write("validation: the layer did not load%s\n" % suffix)
    elif not v["errors"]:
        # Nothing to count: "0 errors" would claim a check that never ran.
        out.write("validation: no Vulkan instance was made, nothing was validated%s\n" % suffix)
        return 0
    else:
        out.write("validation: no Vulkan instance was made%s\n" % suffix)
    out.write("validation: %d errors%s\n" % (len(v["errors"]), suffix))
    if v["filtered"]:
        out.write("validation: %d messages about calls that are not ours left out (NOT_OURS in %s)\n"
                  % (len(v["filtered"]), __file__))
    for m in v["errors"][:40]:
        out.write("validation: %s\n" % m.summary())
    loaded = v["active"] and v["sync"]
    if report_only:
        if v["errors"] or not loaded:
            out.write("validation: known and not mended yet: reported, not failed%s\n" % suffix)
        return 0
    if expect_errors:
        return 0 if loaded and v["errors"] else 1
    if layer == "required" and not loaded:
        return 1
    if v["active"] and not v["sync"]:
        return 1
    return 1 if v["errors"] else 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--label", default="")
    ap.add_argument("--layer", choices=("required", "optional"), default="required")
    ap.add_argument("--record", default="")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--expect-errors", action="store_true")
    mode.add_argument("--report-only", action="store_true")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args(argv)
    text = ""
    for path in a.files:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read() + "\n"
        except OSError as e:
            sys.stdout.write("validation: cannot read %s: %s\n" % (path, e.strerror))
            return 1
    v = verdict(parse(text))
    if a.record:
        mode = "expect-errors" if a.expect_errors else "report" if a.report_only else "fail"
        record(a.record, a.label, v, mode)
    return report(v, a.label, a.layer, a.expect_errors, sys.stdout, a.report_only)


def record(path, label, v, mode):
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a") as f:
            f.write("%s %s %d %s\n" % (label or "-", "validated" if v["active"] else "no-instance",
                                        len(v["errors"]), mode))
    except OSError as e:
        sys.stdout.write("validation: cannot write the record %s: %s\n" % (path, e.strerror))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
