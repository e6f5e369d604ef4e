#!/usr/bin/env python3
"""The compile steps of one build from its .ninja_log: the most expensive
steps and the summed step time of test sources against product sources.

    scripts/build-cost.py [build/.ninja_log] [--top N]

A step's time is its wall time as ninja recorded it; in a build with no more
jobs than free cores that is close to its CPU time. Each output counts once
(its last entry), so the log of one fresh build folder gives that build.
Test sources are those under a tests/ or stand-in folder (the tests'
programs, their support, stand-ins and test applications) and the tests'
precompiled headers (hvn_test_*), bench sources those under bench/; the rest
is the product.
"""
import argparse
import os
import sys

COMPILED = (".obj", ".o", ".gch", ".pch")


def kind_of(path):
    parts = path.split("/")
    if parts[0] == "bench":
        return "bench"
    folders = parts[:-1]
    if any(f == "tests" or "standin" in f or f.startswith("hvn_test_") for f in folders):
        return "test"
    return "product"


def read_log(path):
    last = {}
    with open(path) as f:
        header = f.readline()
        if not header.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, output = int(fields[0]), int(fields[1]), fields[3]
            last[output] = (end - start) / 1000.0
    return last


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("log", nargs="?", default="build/.ninja_log")
    ap.add_argument("--top", type=int, default=20)
    args = ap.parse_args()
    steps = {o: s for o, s in read_log(args.log).items() if o.endswith(COMPILED)}
    if not steps:
        sys.exit(f"{args.log}: no compile steps")
    print(f"{'s':>8}  {'kind':<7} step")
    for out, secs in sorted(steps.items(), key=lambda kv: -kv[1])[: args.top]:
        print(f"{secs:8.1f}  {kind_of(out):<7} {out}")
    totals, counts = {}, {}
    for out, secs in steps.items():
        k = kind_of(out)
        totals[k] = totals.get(k, 0.0) + secs
        counts[k] = counts.get(k, 0) + 1
    whole = sum(totals.values())
    print()
    for k in ("test", "product", "bench"):
        if k in totals:
            print(f"[build-cost] {k:<7} {counts[k]:5d} steps {totals[k]:8.1f} s ({100.0 * totals[k] / whole:4.1f} %)")
    print(f"[build-cost] all     {len(steps):5d} steps {whole:8.1f} s  ({os.path.abspath(args.log)})")


if __name__ == "__main__":
    main()
