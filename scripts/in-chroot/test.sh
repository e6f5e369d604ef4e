#!/bin/bash
# Builds Halvorn for Windows x64 and runs every test under Wine, inside the
# chroot. Starts its own Xvfb and wineserver and stops exactly those by PID.
#   HALVORN_BUILD        build folder (default: build)
#   HALVORN_WINEPREFIX   Wine prefix (default: one per checkout under /root)
#   CTEST_ARGS           extra ctest arguments (e.g. "-R util")
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${HALVORN_BUILD:-$SRC/build}
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac

DEPS_PREFIX=$("$SRC/scripts/in-chroot/deps.sh")
# A build folder configured against another dependency build starts afresh.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q "^HVN_DEPS_PREFIX:.*=$DEPS_PREFIX\$" "$BUILD/CMakeCache.txt"; then
  rm -f "$BUILD/CMakeCache.txt"
fi
. "$SRC/scripts/in-chroot/wine-env.sh"
wine_env_start

cmake -S "$SRC" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$SRC/scripts/wine-run.sh" \
  -DHVN_DEPS_PREFIX="$DEPS_PREFIX" -DHVN_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

cd "$BUILD"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
