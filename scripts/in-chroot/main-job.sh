#!/bin/bash
# Inside the chroot: build, register the runtime in the Wine prefix and run
# the OpenXR client through the real loader.
set -euo pipefail
. "$(dirname "$0")/configure.sh"
OUT=${HALVORN_OUT:-$SRC/out}
cmake --build "$BUILD" -j "$(nproc)" --target HalvornClient hvn_xr_info

manifest=$(winepath -w "$BUILD/bin/Halvorn_win64.json")
wine reg add 'HKLM\Software\Khronos\OpenXR\1' /v ActiveRuntime /t REG_SZ /d "$manifest" /f >/dev/null 2>&1
mkdir -p "$OUT"
wine "$BUILD/bin/hvn_xr_info.exe" "$@" | tee "$OUT/xr_info.txt"
echo "[main-job] output saved to $OUT/xr_info.txt" >&2
