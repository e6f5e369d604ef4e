#!/bin/bash
# Copies the cost table of the last test run (BUILD/ctest-cost.txt, written by
# the test command) into scripts/ctest-cost.txt, which seeds the test order of
# a fresh build folder. Run it when the tests' times changed enough to matter,
# then commit the file; the test command itself never rewrites it.
#   HALVORN_BUILD  build folder (default: build)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${HALVORN_BUILD:-$SRC/build}
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac
if [ ! -s "$BUILD/ctest-cost.txt" ]; then
  echo "no cost table in $BUILD (run scripts/test-all.sh first)" >&2
  exit 1
fi
cp "$BUILD/ctest-cost.txt" "$SRC/scripts/ctest-cost.txt"
echo "scripts/ctest-cost.txt: $(wc -l <"$SRC/scripts/ctest-cost.txt") tests from $BUILD"
