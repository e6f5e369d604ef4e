#!/bin/bash
# Builds Halvorn for Windows x64 and runs every test under Wine, inside the
# chroot. Starts its own Xvfb and wineserver and stops exactly those by PID.
#   HALVORN_BUILD        build folder (default: build)
#   HALVORN_WINEPREFIX   Wine prefix (default: one per checkout under /root)
#   CTEST_ARGS           extra ctest arguments (e.g. "-R util")
set -euo pipefail
. "$(dirname "$0")/configure.sh"
cmake --build "$BUILD" -j "$(nproc)"

cd "$BUILD"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
