#!/bin/bash
# Inside the chroot: build, register the runtime in the Wine prefix and run
# the OpenXR client through the real loader.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${HALVORN_BUILD:-$SRC/build}
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac
OUT=${HALVORN_OUT:-$SRC/out}

DEPS_PREFIX=$("$SRC/scripts/in-chroot/deps.sh")
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q "^HVN_DEPS_PREFIX:.*=$DEPS_PREFIX\$" "$BUILD/CMakeCache.txt"; then
  rm -f "$BUILD/CMakeCache.txt"
fi
. "$SRC/scripts/in-chroot/wine-env.sh"
wine_env_start

cmake -S "$SRC" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$SRC/scripts/wine-run.sh" -DHVN_DEPS_PREFIX="$DEPS_PREFIX" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target HalvornClient hvn_xr_info

manifest=$(winepath -w "$BUILD/bin/Halvorn_win64.json")
wine reg add 'HKLM\Software\Khronos\OpenXR\1' /v ActiveRuntime /t REG_SZ /d "$manifest" /f >/dev/null 2>&1
mkdir -p "$OUT"
wine "$BUILD/bin/hvn_xr_info.exe" "$@" | tee "$OUT/xr_info.txt"
echo "[main-job] output saved to $OUT/xr_info.txt" >&2
