#!/bin/bash
# Builds Halvorn for Windows x64 and runs every test under Wine, inside the
# chroot. Starts its own Xvfb and wineserver and stops exactly those by PID.
#   HALVORN_BUILD        build folder (default: build)
#   HALVORN_WINEPREFIX   Wine prefix (default: one per checkout under /root)
#   CTEST_ARGS           extra ctest arguments (e.g. "-R util")
#   HALVORN_JOBS         parallel build jobs (default: every core)
#   HALVORN_TEST_JOBS    parallel test jobs (default: one more than HALVORN_JOBS)
# Ends with the tests' cost table (scripts/ctest-cost.txt, kept current) and
# a line of wall and CPU seconds per phase of the run.
set -euo pipefail
. "$(dirname "$0")/configure.sh"
JOBS=${HALVORN_JOBS:-$(nproc)}
# Many tests spend part of their time waiting (Wine starting, a product's
# time-out, a window's present), so one test job more than cores keeps the
# cores busy: on two cores -j3 ran a mixed set of 40 tests in 15 to 30 %
# less time than -j2 for the same CPU seconds.
TEST_JOBS=${HALVORN_TEST_JOBS:-$((JOBS + 1))}
hvn_phase_begin
cmake --build "$BUILD" -j "$JOBS"
hvn_phase_end build

cd "$BUILD"
# The tests' CPU figures of this run only (scripts/test-cost-launch.py), the
# tree's tests (before the run: listing them rewrites ctest's last log) and
# ctest's own report of the run, for the cost table.
COST_TMP="$BUILD/Testing/Temporary"
rm -rf "$COST_TMP/test-cost" "$COST_TMP/last-run.xml"
mkdir -p "$COST_TMP"
ctest --show-only=json-v1 >"$COST_TMP/tests.json"
# The wineserver and Xvfb serve the tests: their CPU time is the tests'.
hvn_phase_begin "$HVN_WINESERVER_PID" "$HVN_XVFB_PID"
rc=0
# shellcheck disable=SC2086
ctest --output-on-failure --output-junit "$COST_TMP/last-run.xml" -j "$TEST_JOBS" ${CTEST_ARGS:-} || rc=$?
hvn_phase_end tests

# The cost table of the tests that ran (scripts/ctest-cost.txt) and the line
# of totals per phase of this run.
python3 "$SRC/scripts/in-chroot/test-cost.py" "$BUILD" "$COST_TMP/tests.json" "$COST_TMP/last-run.xml" \
  "$SRC/scripts/ctest-cost.txt" \
  ${HALVORN_PHASE_CHROOT:+"chroot=$HALVORN_PHASE_CHROOT"} "${HVN_PHASES[@]}" ||
  echo "[cost] the cost table was not written" >&2
exit $rc
