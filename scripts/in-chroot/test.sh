#!/bin/bash
# Builds Halvorn for Windows x64 and runs every test under Wine, inside the
# chroot. Starts its own Xvfb and wineserver and stops exactly those by PID.
#   HALVORN_BUILD        build folder (default: build)
#   HALVORN_WINEPREFIX   Wine prefix (default: one per checkout under /root)
#   CTEST_ARGS           extra ctest arguments (e.g. "-R util")
#   HALVORN_JOBS         parallel build and test jobs (default: every core)
set -euo pipefail
. "$(dirname "$0")/configure.sh"
JOBS=${HALVORN_JOBS:-$(nproc)}
cmake --build "$BUILD" -j "$JOBS"

cd "$BUILD"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$JOBS" ${CTEST_ARGS:-}
