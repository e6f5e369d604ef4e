#!/usr/bin/env python3
"""The benchmarks run by bench/run-all.sh and the table made of their outputs.

  bench_table.py list              one line per bench: name|command (after BIN)
  bench_table.py table OUT [NAME...]  reads OUT/<name>.out and OUT/<name>.rc
                                   of the benches run and writes OUT/table.md

A bench passed its checks when it exited 0 and printed no "NO RATIO" or
"FAILED"; a bench that did not gets one row with the reason it gave. Every
other bench gets one row per figure line its entry below names: what was
measured (with the section the line belongs to, e.g. the swapchains' format
or the image size), the baseline, and the ratio(s) on the line (goals in
parentheses are not figures)."""

import os
import re
import sys

# name, command after BIN ("@script" for a script of bench/), baseline,
# figure line (regex; group "label" names the row, the figures are every
# "N.NNx" after it, or group "value"), section line (regex with group "section"
# or None): a figure line belongs to the last section line before it.
BENCHES = [
    ("vk_native_compose_bench", "vk_native_compose_bench.exe 120", "minimal passes",
     r"^\s+(?P<label>[^:]+ / minimal passes):", r"^(?P<section>\S+ swapchains(?: \([^)]*\))?):"),
    ("compose_bench_d3d11", "compose_bench_d3d11.exe 120", "minimal passes",
     r"^\s+(?P<label>[^:]+ / minimal passes):", r"^(?P<section>\S+ swapchains(?: \([^)]*\))?):"),
    ("compose_bench_d3d12", "compose_bench_d3d12.exe 120", "minimal passes",
     r"^\s+(?P<label>whole frame / minimal passes):", r"^(?P<section>\S+ swapchains(?: \([^)]*\))?):"),
    ("compose_bench_gl", "compose_bench_gl.exe 60", "minimal passes",
     r"^\s+(?P<label>[^:]+ / minimal):", None),
    ("ipc_call_bench", "ipc_call_bench.exe", "bare pipe echo",
     r"^(?P<label>\S+ \([^)]*\))\s+generated call.*\bratio\b", None),
    ("xr_call_bench", "xr_call_bench.exe 240",
     "xrGetInstanceProperties (columns: Vulkan, D3D11 with fills; the same without)",
     r"^(?P<label>xr\w+ / properties)\s", None),
    ("frame_loop_bench", "@frame_loop_bench.sh", "display period (the suite's limits: overhead < 0.5, xrBeginFrame < 0.1)",
     r"^(?P<label>(?:vulkan|d3d11|d3d12|opengl)\s+(?:in process|service))\s+[0-9.]+\s+"
     r"(?P<value>(?P<overhead>-?[0-9.]+)\s+(?P<begin>[0-9.]+))\s", None),
    ("transport_ring_bench", "transport_ring_bench.exe", "same-process CopyResource",
     r"^\s+(?P<label>ring / copy):", r"^(?P<section>\d+x\d+)\b"),
    ("client_release_bench", "client_release_bench.exe", "bare same-device copy",
     r"^(?P<label>\S.*?\s\d+x\d+)\s+release-to-READY.*\bratio\b", None),
    ("service_commit_bench", "service_commit_bench.exe", "4-byte round trip",
     r"^(?P<label>\S.*?)\s+commit\s+[0-9.]+ us.*\bratio\b", None),
    ("service_pipeline_bench", "service_pipeline_bench.exe 30", "bare copy + present; copy pass (GPU alone)",
     r"^(?P<label>\S.*?)\s+[0-9.]+ us\s.*\bratio\b", None),
    ("service_fuzz_bench", "service_fuzz_bench.exe 20000", "-",
     r"^service_fuzz_bench: (?P<label>[0-9]+ messages) in [0-9.]+ s = (?P<value>[0-9.]+ messages/s)", None),
    ("service_road_bench", "@service_road_bench.sh", "in process",
     r"^ratio (?P<label>(?:d3d11|vulkan|d3d12), [^:]+):", None),
]

RATIO = re.compile(r"\b[0-9]+(?:\.[0-9]+)?x\b")
LOG_LINE = re.compile(r"^\s*(WARN|INFO|ERROR|DEBUG|TRACE) \[")


def cell(text):
    """Text made safe for one table cell: one line, no bars."""
    return " ".join(text.replace("|", "/").split())


def figure_rows(pattern, section_pattern, text):
    """(measured, figures) of every figure line of a bench's output."""
    rows = []
    section = None
    line_re = re.compile(pattern)
    section_re = re.compile(section_pattern) if section_pattern else None
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        if LOG_LINE.match(line):
            continue
        if section_re:
            s = section_re.match(line)
            if s:
                section = s.group("section")
                continue
        m = line_re.match(line)
        if not m:
            continue
        label = m.group("label") if "label" in m.groupdict() and m.group("label") else ""
        groups = m.groupdict()
        if groups.get("overhead") is not None:
            figures = "overhead %s, xrBeginFrame %s" % (groups["overhead"], groups["begin"])
        elif groups.get("value"):
            figures = groups["value"]
        else:
            # Goals and counts in parentheses are not figures.
            rest = re.sub(r"\([^)]*\)", "", line[m.end("label") if label else m.end():])
            figures = " ".join(RATIO.findall(rest))
        measured = "%s: %s" % (section, label) if section and label else (label or section or "-")
        rows.append((cell(measured), cell(figures) or "-"))
    return rows


def failure(text, rc):
    """The reason a bench failed its checks, or None."""
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        if re.search(r"NO RATIO|FAILED", line) and not LOG_LINE.match(line):
            return cell(line)
    if rc != 0:
        return "exit code %d" % rc
    return None


def table(out_dir, names=None):
    lines = ["| bench | measured | baseline | ratio | checks passed |", "|---|---|---|---|---|"]
    for name, _, baseline, pattern, section in BENCHES:
        if names and name not in names:
            continue
        out = os.path.join(out_dir, name + ".out")
        if not os.path.exists(out):
            continue
        with open(out, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        rc = 0
        rc_file = os.path.join(out_dir, name + ".rc")
        if os.path.exists(rc_file):
            with open(rc_file) as fh:
                rc = int(fh.read().strip() or 0)
        reason = failure(text, rc)
        if reason:
            lines.append("| %s | - | %s | - | NO: %s (%s.out) |" % (name, cell(baseline), reason, name))
            continue
        rows = figure_rows(pattern, section, text)
        if not rows:
            lines.append("| %s | - | %s | - | NO: no figure line found (%s.out) |" % (name, cell(baseline), name))
        for measured, figures in rows:
            lines.append("| %s | %s | %s | %s | yes |" % (name, measured, cell(baseline), figures))
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) >= 2 and argv[1] == "list":
        for name, cmd, _, _, _ in BENCHES:
            print("%s|%s" % (name, cmd))
        return 0
    if len(argv) >= 3 and argv[1] == "table":
        text = table(argv[2], set(argv[3:]))
        with open(os.path.join(argv[2], "table.md"), "w", encoding="utf-8") as fh:
            fh.write(text)
        sys.stdout.write(text)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
