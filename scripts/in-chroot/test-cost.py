#!/usr/bin/env python3
# The end of the test command: the cost table of the tests that ran and the
# totals per phase of the whole run.
#   test-cost.py BUILD TESTS_JSON JUNIT TABLE [PHASE=WALL,CPU ...]
#
# TESTS_JSON lists the tree's tests (ctest --show-only=json-v1), JUNIT is
# ctest's report of this run (--output-junit: each test's wall seconds), and
# each Windows program of a test left a line of its CPU seconds in
# BUILD/Testing/Temporary/test-cost/<test> (scripts/test-cost-launch.py;
# a test that runs no Windows program has none). TABLE
# (scripts/ctest-cost.txt) keeps one line per test of the tree:
#   <name> 1 <wall seconds> <CPU seconds>
# The first three columns are ctest's own cost file (CTestCostData.txt,
# which reads no further): configure.sh hands the table to a fresh build
# folder, so the longest tests start first. A test that ran now gets this
# run's figures, one that did not (a run of some tests, a disabled one) keeps
# its earlier line, and a test no longer in the tree leaves the table.
#
# Then the count of what ran under the Khronos validation layer: each scan of
# a test's programs left a line "PROGRAM validated|no-instance|no-vulkan
# ERRORS [MODE]" in BUILD/Testing/Temporary/vk-validation/<test>
# (scripts/vk-validation.sh).
import json
import os
import sys
import xml.etree.ElementTree as ET


def read_table(path):
    table = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if line.strip() == "---":
                    break
                if len(parts) >= 3:
                    cpu = float(parts[3]) if len(parts) >= 4 and parts[3] != "-" else None
                    table[parts[0]] = (float(parts[2]), cpu)
    except FileNotFoundError:
        pass
    return table


def tree_tests(path):
    with open(path) as f:
        return [t["name"] for t in json.load(f).get("tests", [])]


def this_run(build, junit):
    folder = os.path.join(build, "Testing", "Temporary", "test-cost")
    ran = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        if case.get("status") not in ("run", "fail"):
            continue
        name = case.get("name")
        cpu = None
        try:
            with open(os.path.join(folder, name)) as f:
                cpu = sum(float(line.split()[1]) for line in f if len(line.split()) >= 2)
        except FileNotFoundError:
            pass
        ran[name] = (float(case.get("time", "0")), cpu)
    return ran


def validation_count(build, ran):
    """Lines of the count of programs validated by the tests that ran."""
    folder = os.path.join(build, "Testing", "Temporary", "vk-validation")
    states = {"validated": set(), "no-instance": set(), "no-vulkan": set()}
    processes = 0
    errors = {"fail": 0, "report": 0, "expect-errors": 0}
    tests = 0
    for name in ran:
        try:
            with open(os.path.join(folder, name)) as f:
                lines = [line.split() for line in f if len(line.split()) >= 3]
        except FileNotFoundError:
            continue
        tests += 1
        for fields in lines:
            program, state, count = fields[:3]
            mode = fields[3] if len(fields) > 3 else "fail"
            states.setdefault(state, set()).add(program)
            if state == "validated":
                processes += 1
                errors[mode] = errors.get(mode, 0) + int(count)
    if not tests:
        return []
    validated = states["validated"]
    return [
        "[validation] %d programs ran under the Khronos validation layer in %d tests (%d scanned runs): "
        "%d errors, %d known and reported, %d made on purpose by the negative control"
        % (len(validated), tests, processes, errors["fail"], errors["report"], errors["expect-errors"]),
        "[validation] %d more made no Vulkan instance and %d load no Vulkan: nothing was validated in them"
        % (len(states["no-instance"] - validated), len(states["no-vulkan"] - validated)),
    ]


def fmt(seconds):
    return "-" if seconds is None else "%.2f" % seconds


def main():
    if len(sys.argv) < 5:
        sys.stderr.write("usage: test-cost.py BUILD TESTS_JSON JUNIT TABLE [PHASE=WALL,CPU ...]\n")
        return 2
    build, tests_json, junit, table_path = sys.argv[1:5]
    phases = sys.argv[5:]
    table = read_table(table_path)
    ran = this_run(build, junit)
    names = tree_tests(tests_json)
    merged = {n: ran.get(n, table.get(n)) for n in names if n in ran or n in table}
    with open(table_path + ".new", "w") as f:
        for name in sorted(merged):
            wall, cpu = merged[name]
            f.write("%s 1 %s %s\n" % (name, fmt(wall), fmt(cpu)))
    os.replace(table_path + ".new", table_path)

    if ran:
        wall = sum(w for w, _ in ran.values())
        cpu = sum(c for _, c in ran.values() if c is not None)
        print("[cost] %d tests ran: %.0f s of test time, %.0f CPU s; table %s"
              % (len(ran), wall, cpu, table_path))
        print("[cost] most CPU:")
        for name, (w, c) in sorted(ran.items(), key=lambda kv: -(kv[1][1] or 0))[:10]:
            print("[cost]   %-45s %7s CPU s %7.1f s" % (name, fmt(c), w))
    for text in validation_count(build, ran):
        print(text)
    line = []
    total_wall = total_cpu = 0.0
    for phase in phases:
        name, _, figures = phase.partition("=")
        w, _, c = figures.partition(",")
        total_wall += float(w)
        total_cpu += float(c)
        line.append("%s %.0f/%.0f" % (name, float(w), float(c)))
    if line:
        print("[cost] phases, wall/CPU seconds: %s; total %.0f/%.0f"
              % (", ".join(line), total_wall, total_cpu))
    return 0


if __name__ == "__main__":
    sys.exit(main())
