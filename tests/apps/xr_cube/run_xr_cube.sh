#!/bin/bash
# Runs hvn_xr_cube on the runtime with the simulated display, captures the
# atlas and the woven output, and checks them: the main job and its ctests.
#   run_xr_cube.sh BIN OUT FRAMES MODE [API [LINE]]
#     BIN     the build's bin folder (runtime, plug-in, application, helpers)
#     OUT     folder for hvn_xr_cube.txt, hvn_xr_cube.log, atlas.png, woven.png
#             (hvn_xr_cube_d3d11.txt, hvn_xr_cube_d3d11.log and
#             woven_d3d11.png for the D3D11 application, the same with
#             _d3d12 for the D3D12 one)
#     FRAMES  frames the application submits
#     MODE    the simulated display's output mode (SIM_DISPLAY_OUTPUT)
#     API     vulkan (default), d3d11, d3d12 or opengl: the application's
#             graphics API. The D3D11, D3D12 and OpenGL compositors take no
#             atlas captures, so their runs save and check the woven picture
#             only (woven_d3d11.png, woven_d3d12.png, woven_opengl.png).
#     LINE    text the runtime's log must contain (a line the session is
#             expected to write, such as the output-device split's decline)
#   XR_CUBE_EXTRA_ARGS  further arguments for the application (the main
#                       job's --still)
# The application runs with --conform: before its frames it checks the
# session's visibility masks and the formats of its swapchains' images.
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Registers the runtime as the prefix's active OpenXR runtime and
# the simulated display as its display processor for the run (the plug-in
# never registers itself; the registration is removed at the end). Exits
# non-zero when the application fails or a picture is missing or does not
# show what it must, after saving whatever there is.
set -uo pipefail
[ $# -ge 4 ] && [ $# -le 6 ] || { echo "usage: run_xr_cube.sh BIN OUT FRAMES MODE [API [LINE]]" >&2; exit 2; }
BIN=$1 OUT=$2 FRAMES=$3 MODE=$4 API=${5:-vulkan} LINE=${6:-}
HERE=$(cd "$(dirname "$0")" && pwd)
APP=hvn_xr_cube
case "$API" in
  vulkan) SUFFIX= ATLAS=yes ;;
  d3d11) SUFFIX=_d3d11 ATLAS=no ;;
  d3d12) SUFFIX=_d3d12 ATLAS=no ;;
  opengl) SUFFIX=_opengl ATLAS=no ;;
  *) echo "run_xr_cube: API must be vulkan, d3d11, d3d12 or opengl" >&2; exit 2 ;;
esac
TXT=$OUT/$APP$SUFFIX.txt LOG=$OUT/$APP$SUFFIX.log WOVEN=$OUT/woven$SUFFIX.png
mkdir -p "$OUT"
rm -f "$TXT" "$LOG" "$WOVEN"
[ "$ATLAS" = no ] || rm -f "$OUT/atlas.png"

wine reg add 'HKLM\Software\Khronos\OpenXR\1' /v ActiveRuntime /t REG_SZ \
  /d "$(winepath -w "$BIN/Halvorn_win64.json")" /f >/dev/null 2>&1 || {
  echo "run_xr_cube: cannot register the runtime" >&2; exit 1; }
# ProbeOrder 900: should a killed run leave the registration behind, a
# display plug-in that another test registers is still tried first.
wine "$BIN/hvn_register_dp.exe" sim-display "$(winepath -w "$BIN/Halvorn-DorEvodova.dll")" \
  "Halvorn Sim Display" Halvorn 900 >&2 || exit 1
trap 'wine "$BIN/hvn_register_dp.exe" --remove sim-display >/dev/null 2>&1' EXIT

# The atlas: ordered by the runtime's trigger file for this application in
# the prefix's temporary folder. The woven output: a screen copy of the
# runtime's output window (class HalvornD3D11) as it shows the presented
# frame; the runtime's own composite tap covers only frames with
# window-space 2D content, which this application has none of.
TEMP_DIR=$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')")
ATLAS_TRIGGER=$TEMP_DIR/halvorn_atlas_trigger.$APP
ATLAS_PNG=$TEMP_DIR/halvorn_atlas.$APP.png
rm -f "$ATLAS_TRIGGER" "$ATLAS_PNG"

export SIM_DISPLAY_OUTPUT=$MODE
# Under the validation harness (HVN_VK_VALIDATION) the Vulkan application
# runs with the Khronos validation layer and what it printed is scanned.
HVN_ROOT=$(cd "$HERE/../../.." && pwd)
. "$HVN_ROOT/scripts/vk-validation.sh"
vk_validation_start "$API"
echo "[xr_cube] running $APP ($API) for $FRAMES frames (simulated display: $MODE)" >&2
# The application keeps submitting frames past its count until the window's
# picture has been taken (HOLD appears), so a fast run is not gone before it.
HOLD=$OUT/.hold$SUFFIX
rm -f "$HOLD"
# The output file exists before the follower starts: the application's own
# redirection may come later than tail.
: >"$TXT"
wine "$BIN/$APP.exe" --api "$API" --frames "$FRAMES" --conform --hold-file "$(winepath -w "$HOLD")" \
  ${XR_CUBE_EXTRA_ARGS:-} >"$TXT" 2>"$LOG" &
app=$!
tail -n +1 -f --pid=$app "$TXT" &
tailer=$!
# The captures are taken only after the runtime has presented a frame with
# the cube, whatever the frame count: once the frame loop is well under way
# (frame 100) in long runs, right after the first presented frame in short
# ones. A picture taken before that shows the empty window.
mark='^frames: 100'
[ "$FRAMES" -ge 150 ] || mark='^presented: first frame'
while kill -0 $app 2>/dev/null; do
  if grep -qs "$mark" "$TXT" && grep -qs '^presented: first frame' "$TXT"; then
    [ "$ATLAS" = no ] || touch "$ATLAS_TRIGGER"
    wine "$BIN/hvn_capture_window.exe" HalvornD3D11 "$(winepath -w "$WOVEN")" 2000 >&2
    touch "$HOLD"
    break
  fi
  sleep 0.1
done
touch "$HOLD"
rc=0
wait $app || rc=$?
rm -f "$HOLD"
wait $tailer 2>/dev/null

bad=0
if [ -n "$VALIDATE" ]; then
  vk_validation_scan --label "$APP" "$TXT" "$LOG" || { echo "[xr_cube] FAILED: validation of $APP" >&2; bad=1; }
fi
if [ "$ATLAS" = no ]; then
  :
elif [ -f "$ATLAS_PNG" ]; then
  cp "$ATLAS_PNG" "$OUT/atlas.png"
  echo "[xr_cube] saved $OUT/atlas.png" >&2
else
  echo "[xr_cube] no atlas.png: the runtime wrote no $(basename "$ATLAS_PNG")" >&2
  bad=1
fi
if [ -f "$WOVEN" ]; then
  echo "[xr_cube] saved $WOVEN" >&2
else
  echo "[xr_cube] no $(basename "$WOVEN"): the output window could not be copied" >&2
  bad=1
fi
# A trigger left unconsumed must not order a capture in a later run.
rm -f "$ATLAS_TRIGGER"

# What the pictures must show: both views side by side in the atlas (the
# modes with a 2x1 layout), and the mode's pattern in the woven picture
# (anaglyph: the red of the left view with the blue of the right one;
# interlaced: alternating columns; squeezed: each view in its half).
case "$MODE" in anaglyph|squeezed|squeezed_sbs|blend|interlaced|interlace)
  if [ "$ATLAS" = yes ] && [ -f "$OUT/atlas.png" ]; then python3 "$HERE/check_pictures.py" atlas "$OUT/atlas.png" || bad=1; fi ;;
esac
case "$MODE" in
  anaglyph) woven_check=anaglyph ;;
  interlaced|interlace) woven_check=interlaced ;;
  squeezed|squeezed_sbs) woven_check=squeezed ;;
  *) woven_check= ;;
esac
if [ -f "$WOVEN" ] && [ -n "$woven_check" ]; then
  python3 "$HERE/check_pictures.py" "$woven_check" "$WOVEN" || bad=1
fi
echo "[xr_cube] application output: $TXT, runtime log: $LOG" >&2
if [ -n "$LINE" ]; then
  if grep -qF -- "$LINE" "$LOG"; then
    echo "[xr_cube] the runtime log has: $LINE" >&2
  else
    echo "[xr_cube] the runtime log lacks: $LINE" >&2
    bad=1
  fi
fi

if [ "$rc" != 0 ]; then
  echo "[xr_cube] $APP failed (exit code $rc):" >&2
  grep '^FAILED:' "$TXT" >&2
  exit "$rc"
fi
exit $bad
