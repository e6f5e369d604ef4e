#!/bin/bash
# Builds Halvorn for Windows x64 and runs every test under Wine, inside the
# chroot. Starts its own Xvfb and wineserver and stops exactly those by PID.
#   HALVORN_BUILD        build folder (default: build)
#   HALVORN_WINEPREFIX   Wine prefix (default: one per checkout under /root)
#   CTEST_ARGS           extra ctest arguments (e.g. "-R util")
#   HALVORN_JOBS         parallel build jobs (default: every core)
#   HALVORN_TEST_JOBS    parallel test jobs (default: one more than HALVORN_JOBS)
#   HALVORN_TEST_DESKTOPS  desktops of their own for the tests that own the
#                        screen (default: half the test jobs, 1 to 4)
# Ends with the tests' cost table (BUILD/ctest-cost.txt, seeded from
# scripts/ctest-cost.txt; scripts/ctest-cost-keep.sh copies it back for a
# commit) and a line of wall and CPU seconds per phase of the run. A run
# rewrites no tracked file.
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
rm -rf "$COST_TMP/test-cost" "$COST_TMP/vk-validation" "$COST_TMP/last-run.xml"
mkdir -p "$COST_TMP"
ctest --show-only=json-v1 >"$COST_TMP/tests.json"
# The tests that own the screen each take one of these desktops (see
# wine_env_desktops); the others share the run's own. Before, they took
# turns on that one, and their chain of turns (82 tests, about 900 s on
# 8 cores) was longer than all the rest of the run.
DESKTOPS=${HALVORN_TEST_DESKTOPS:-$(( (TEST_JOBS + 1) / 2 ))}
[ "$DESKTOPS" -ge 1 ] || DESKTOPS=1
[ "$DESKTOPS" -le 4 ] || [ -n "${HALVORN_TEST_DESKTOPS:-}" ] || DESKTOPS=4
hvn_phase_begin
wine_env_desktops "$DESKTOPS" "$COST_TMP/desktops.json" || { echo "[test] the test desktops did not start" >&2; exit 1; }
hvn_phase_end desktops
# The wineservers and Xvfbs serve the tests: their CPU time is the tests'.
# shellcheck disable=SC2086
hvn_phase_begin "$HVN_WINESERVER_PID" "$HVN_XVFB_PID" $HVN_DESKTOP_PIDS
rc=0
# shellcheck disable=SC2086
ctest --output-on-failure --output-junit "$COST_TMP/last-run.xml" -j "$TEST_JOBS" \
  --resource-spec-file "$COST_TMP/desktops.json" ${CTEST_ARGS:-} || rc=$?
# An X server that ends during the run (one desktop's Xvfb once aborted)
# takes every later test given its desktop with it; those run on the run's
# own desktop instead (scripts/test-desktop.sh), and the tests that failed
# run once more, named by ctest above. Without a lost server a failure
# stands as it is.
if ! wine_env_xvfb_report && [ "$rc" != 0 ]; then
  echo "[test] an X server ended during the run: the tests that failed run once more" >&2
  rc=0
  # shellcheck disable=SC2086
  ctest --output-on-failure --rerun-failed -j "$TEST_JOBS" \
    --resource-spec-file "$COST_TMP/desktops.json" ${CTEST_ARGS:-} || rc=$?
fi
hvn_phase_end tests

# The cost table of the tests that ran and the line of totals per phase of
# this run. The table lives in the build folder (started from the tree's
# copy), so a test run leaves the checkout as it found it.
COST_TABLE="$BUILD/ctest-cost.txt"
if [ ! -f "$COST_TABLE" ] && [ -f "$SRC/scripts/ctest-cost.txt" ]; then
  cp "$SRC/scripts/ctest-cost.txt" "$COST_TABLE"
fi
python3 "$SRC/scripts/in-chroot/test-cost.py" "$BUILD" "$COST_TMP/tests.json" "$COST_TMP/last-run.xml" \
  "$COST_TABLE" \
  ${HALVORN_PHASE_CHROOT:+"chroot=$HALVORN_PHASE_CHROOT"} "${HVN_PHASES[@]}" ||
  echo "[cost] the cost table was not written" >&2
exit $rc
