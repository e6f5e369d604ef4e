"""The benchmarks' table writer (bench/bench_table.py) on the outputs of one
real run of bench/run-all.sh (tests/bench/run/), and on failures cut from
them: every row whole, every figure line of every bench a row, each row
labelled with its section, a failure a one-line row with its reason."""

import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import bench_table  # noqa: E402

RUN = os.path.join(HERE, "run")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def rows_of(table):
    lines = table.splitlines()
    check(lines[0] == "| bench | measured | baseline | ratio | checks passed |", "header: %r" % lines[0])
    return [line for line in lines[2:] if line]


def cells(row):
    parts = row.split(" | ")
    return [parts[0][2:]] + parts[1:-1] + [parts[-1][:-2]] if row.startswith("| ") and row.endswith(" |") else None


def test_a_real_run():
    table = bench_table.table(RUN)
    names = [b[0] for b in bench_table.BENCHES]
    seen = {}
    for row in rows_of(table):
        c = cells(row)
        check(c is not None and len(c) == 5, "not a whole row: %r" % row)
        if not c or len(c) != 5:
            continue
        check("\r" not in row, "a carriage return in %r" % row)
        name, measured, _, ratio, passed = c
        check(name in names, "unknown bench %r" % name)
        seen.setdefault(name, []).append((measured, ratio, passed))
        check(passed == "yes", "%s failed its checks in the fixture run: %s" % (name, passed))
        check(measured != "-", "%s: a row without what it measured" % name)
        check(ratio != "-" and re.search(r"[0-9]", ratio), "%s: %s has no figure" % (name, measured))
    check(sorted(seen) == sorted(names), "benches without a row: %s" % sorted(set(names) - set(seen)))
    # Every figure line of the outputs is one row: the compose benches' two
    # formats each name their swapchains, the frame loop's rows both paths.
    for name in ("vk_native_compose_bench", "compose_bench_d3d11", "compose_bench_d3d12"):
        measured = [m for m, _, _ in seen.get(name, [])]
        check(len(set(measured)) == len(measured), "%s: rows that read alike: %s" % (name, measured))
        check(any("SRGB" in m for m in measured) and any("UNORM" in m for m in measured),
              "%s: rows without their swapchains' format: %s" % (name, measured))
    loop = [m for m, _, _ in seen.get("frame_loop_bench", [])]
    for api in ("vulkan", "d3d11", "d3d12", "opengl"):
        for path in ("in process", "service"):
            check(any(m.startswith(api) and m.endswith(path) for m in loop), "frame_loop_bench: no %s %s row" % (api, path))
    # Labels are whole: never cut inside a word or a parenthesis.
    for name, rows in seen.items():
        for measured, _, _ in rows:
            check(measured.count("(") == measured.count(")"), "%s: cut label %r" % (name, measured))


def test_failures():
    cases = [
        # output, exit code, the reason the row must give
        ("  ring / copy:    2.10x\r\n  NO RATIO: 3 of 20 frames wrong\r\n", 1, "NO RATIO: 3 of 20 frames wrong"),
        ("partial output, then the process died\n", 3, "exit code 3"),
        ("FAILED: d3d11: the session and its render part\n", 0, "FAILED: d3d11: the session and its render part"),
    ]
    for text, rc, reason in cases:
        tmp = tempfile.mkdtemp()
        try:
            with open(os.path.join(tmp, "transport_ring_bench.out"), "w", newline="") as fh:
                fh.write(text)
            with open(os.path.join(tmp, "transport_ring_bench.rc"), "w") as fh:
                fh.write("%d\n" % rc)
            rows = rows_of(bench_table.table(tmp))
            check(len(rows) == 1, "a failed bench gives one row, got %r" % rows)
            c = cells(rows[0]) if rows else None
            check(c is not None and len(c) == 5, "not a whole row: %r" % rows)
            if c and len(c) == 5:
                check(c[3] == "-", "a failed bench shows no ratio: %r" % c[3])
                check(c[4] == "NO: %s (transport_ring_bench.out)" % reason, "reason: %r" % c[4])
        finally:
            shutil.rmtree(tmp)


def test_passed_without_figures():
    tmp = tempfile.mkdtemp()
    try:
        with open(os.path.join(tmp, "client_release_bench.out"), "w") as fh:
            fh.write("client_release_bench: 10 timed releases per producer and size, RGBA8\n")
        rows = rows_of(bench_table.table(tmp))
        check(len(rows) == 1 and "NO: no figure line found" in rows[0], "a bench with no figure line: %r" % rows)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    test_a_real_run()
    test_failures()
    test_passed_without_figures()
    for f in failures:
        print("FAIL: %s" % f)
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
