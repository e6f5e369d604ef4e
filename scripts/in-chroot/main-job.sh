#!/bin/bash
# Inside the chroot: builds the runtime, the simulated display plug-in and our
# OpenXR Vulkan application; registers the runtime and the simulated display
# (as the display processor) in the main job's Wine prefix; orders the atlas
# and woven-output captures through their trigger files; runs the application
# through the real Khronos loader and saves what it printed and the captured
# pictures in out/.
#   main-job.sh [--frames N] [--output MODE]
#     --frames N      frames the application submits (default 300)
#     --output MODE   the simulated display's output mode (SIM_DISPLAY_OUTPUT:
#                     anaglyph (default), sbs, squeezed, quad, blend, 2d,
#                     interlaced)
#   HALVORN_OUT          output folder (default: out)
#   HALVORN_WINEPREFIX   Wine prefix (default: one of the main job's own per
#                        checkout, so the tests' prefix keeps no registration)
# Exits non-zero when the application fails or a picture is missing, after
# saving whatever there is.
set -euo pipefail
FRAMES=300
MODE=anaglyph
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) FRAMES=${2:?--frames needs a number}; shift 2 ;;
    --output) MODE=${2:?--output needs a mode}; shift 2 ;;
    *) echo "usage: main-job.sh [--frames N] [--output MODE]" >&2; exit 2 ;;
  esac
done
case "$FRAMES" in ''|*[!0-9]*) echo "main-job: --frames wants a number" >&2; exit 2 ;; esac
SRC_HERE=$(cd "$(dirname "$0")/../.." && pwd)
export HALVORN_WINEPREFIX=${HALVORN_WINEPREFIX:-/root/halvorn-wine-main-$(printf '%s' "$SRC_HERE" | sha256sum | cut -c1-12)}
. "$(dirname "$0")/configure.sh"
OUT=${HALVORN_OUT:-$SRC/out}
case "$OUT" in /*) ;; *) OUT=$SRC/$OUT ;; esac
JOBS=${HALVORN_JOBS:-$(nproc)}
APP=hvn_xr_cube
BIN=$BUILD/bin

cmake --build "$BUILD" -j "$JOBS" --target HalvornClient Halvorn-DorEvodova $APP hvn_register_dp
mkdir -p "$OUT"
rm -f "$OUT/$APP.txt" "$OUT/$APP.log" "$OUT/atlas.png" "$OUT/woven.png"

# The runtime: the loader ignores XR_RUNTIME_JSON under Wine (elevated token).
wine reg add 'HKLM\Software\Khronos\OpenXR\1' /v ActiveRuntime /t REG_SZ \
  /d "$(winepath -w "$BIN/Halvorn_win64.json")" /f >/dev/null 2>&1
# The display processor: plug-ins never register themselves.
wine "$BIN/hvn_register_dp.exe" sim-display "$(winepath -w "$BIN/Halvorn-DorEvodova.dll")" \
  "Halvorn Sim Display" Halvorn 100

# Captures, ordered by trigger files in the prefix's temporary folder: the
# atlas of this application's frame, and the composite tap whose target
# image is the woven output.
TEMP_DIR=$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')")
ATLAS_TRIGGER=$TEMP_DIR/halvorn_atlas_trigger.$APP
ATLAS_PNG=$TEMP_DIR/halvorn_atlas.$APP.png
WOVEN_TRIGGER=$TEMP_DIR/halvorn_composite_tap_trigger
WOVEN_PNG=$TEMP_DIR/halvorn_tap_target.png
rm -f "$ATLAS_TRIGGER" "$ATLAS_PNG" "$WOVEN_TRIGGER" "$WOVEN_PNG"

export HVN_WEAVE_ON_SCANOUT=0
export SIM_DISPLAY_OUTPUT=$MODE

echo "[main-job] running $APP for $FRAMES frames (simulated display: $SIM_DISPLAY_OUTPUT)" >&2
wine "$BIN/$APP.exe" --frames "$FRAMES" >"$OUT/$APP.txt" 2>"$OUT/$APP.log" &
app=$!
tail -n +1 -f --pid=$app "$OUT/$APP.txt" &
tailer=$!
# The captures are ordered once the frame loop is well under way (frame 100,
# or the first focused state for short runs).
mark='^frames: 100'
[ "$FRAMES" -ge 150 ] || mark='^session state: FOCUSED'
while kill -0 $app 2>/dev/null; do
  if grep -q "$mark" "$OUT/$APP.txt"; then
    touch "$ATLAS_TRIGGER" "$WOVEN_TRIGGER"
    break
  fi
  sleep 0.1
done
rc=0
wait $app || rc=$?
wait $tailer 2>/dev/null || true

missing=0
save() { # name source
  if [ -f "$2" ]; then
    cp "$2" "$OUT/$1"
    echo "[main-job] saved $OUT/$1" >&2
  else
    echo "[main-job] no $1: the runtime wrote no $(basename "$2")" >&2
    missing=1
  fi
}
save atlas.png "$ATLAS_PNG"
save woven.png "$WOVEN_PNG"
# Triggers left unconsumed must not order captures in a later run.
rm -f "$ATLAS_TRIGGER" "$WOVEN_TRIGGER"
echo "[main-job] application output: $OUT/$APP.txt, runtime log: $OUT/$APP.log" >&2

if [ "$rc" != 0 ]; then
  echo "[main-job] $APP failed (exit code $rc):" >&2
  grep '^FAILED:' "$OUT/$APP.txt" >&2 || true
  exit "$rc"
fi
[ "$missing" = 0 ] || exit 1
