#!/bin/bash
# Runs the D3D11 hvn_xr_cube through the service: the runtime library in
# service mode (KVB_FORCE_MODE=ipc) hands the frames to halvorn-service,
# which this script starts itself from the build's bin folder and stops by
# its process id afterwards. The woven window is copied from the screen and
# checked like the in-process run's, and the session must have gone through
# FOCUSED and back.
#   run_xr_cube_service.sh BIN OUT FRAMES MODE [PATH]
#     BIN     the build's bin folder
#     OUT     folder for hvn_xr_cube_service.txt (the application's output),
#             hvn_xr_cube_service.log (the runtime library's log),
#             halvorn-service.log (the service's log) and woven_service.png
#     FRAMES  frames the application submits
#     MODE    the simulated display's output mode (SIM_DISPLAY_OUTPUT)
#     PATH    default (the service's present pipeline: the window the service
#             hosts for the application, titled with its name, is woven) or
#             legacy (HVN_LEGACY_STANDALONE=1: the per-client standalone
#             present); default when left out
#     API     the graphics API of the application: d3d11 (when left out),
#             vulkan, d3d12 or opengl; the files of the last three carry
#             _vk, _d3d12 or _gl before their extension
#   XR_CUBE_EXTRA_ARGS  further arguments for the application (the main
#                       job's --capture-atlas)
# The application runs with --conform: before its frames it checks the
# session's visibility masks and the formats of its swapchains' images.
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Every wait is bounded. Exits non-zero when the service or the
# application fails, or the picture is missing or wrong.
set -uo pipefail
[ $# -ge 4 ] && [ $# -le 6 ] || { echo "usage: run_xr_cube_service.sh BIN OUT FRAMES MODE [default|legacy [API]]" >&2; exit 2; }
BIN=$1 OUT=$2 FRAMES=$3 MODE=$4 SVCPATH=${5:-default} API=${6:-d3d11}
case "$API" in
  d3d11) SUF= ;; vulkan) SUF=_vk ;; d3d12) SUF=_d3d12 ;; opengl) SUF=_gl ;;
  *) echo "run_xr_cube_service: API is d3d11, vulkan, d3d12 or opengl, not '$API'" >&2; exit 2 ;;
esac
case "$SVCPATH" in
  default) LEGACY= TITLE=hvn_xr_cube ;;
  legacy) LEGACY=1 TITLE= ;;
  *) echo "run_xr_cube_service: PATH is default or legacy, not '$SVCPATH'" >&2; exit 2 ;;
esac
HERE=$(cd "$(dirname "$0")" && pwd)
APP=hvn_xr_cube
TXT=$OUT/${APP}_service$SUF.txt LOG=$OUT/${APP}_service$SUF.log WOVEN=$OUT/woven_service$SUF.png SVCLOG=$OUT/halvorn-service$SUF.log
mkdir -p "$OUT"
rm -f "$TXT" "$LOG" "$WOVEN" "$SVCLOG"

SERVICE_TAG=xr_cube
. "$HERE/../service_run.sh"
# Under the validation harness (HVN_VK_VALIDATION) the Vulkan application
# and the service run with the Khronos validation layer, and what both
# printed is scanned: the service's output is kept for that.
HVN_ROOT=$(cd "$HERE/../../.." && pwd)
. "$HVN_ROOT/scripts/vk-validation.sh"
vk_validation_start "$API"
if [ -n "$VALIDATE" ]; then
  SERVICE_OUTPUT=$OUT/halvorn-service$SUF.out
  rm -f "$SERVICE_OUTPUT"
fi
trap service_cleanup EXIT
service_register || exit 1
export SIM_DISPLAY_OUTPUT=$MODE
say "the service's present path: $SVCPATH"
if [ -n "$LEGACY" ]; then export HVN_LEGACY_STANDALONE=1; else unset HVN_LEGACY_STANDALONE; fi
service_start || exit 1

echo "[xr_cube] running $APP ($API) through the service for $FRAMES frames (simulated display: $MODE)" >&2
HOLD=$OUT/.hold_service$SUF
rm -f "$HOLD"
# The output file exists before the follower starts: the application's own
# redirection may come later than tail.
: >"$TXT"
KVB_FORCE_MODE=ipc timeout 180 wine "$BIN/$APP.exe" --api "$API" --frames "$FRAMES" --conform \
  --hold-file "$(winepath -w "$HOLD")" ${XR_CUBE_EXTRA_ARGS:-} >"$TXT" 2>"$LOG" &
app=$!
tail -n +1 -f --pid=$app "$TXT" &
tailer=$!
mark='^frames: 100'
[ "$FRAMES" -ge 150 ] || mark='^presented: first frame'
while kill -0 $app 2>/dev/null; do
  if grep -qs "$mark" "$TXT" && grep -qs '^presented: first frame' "$TXT"; then
    if [ -n "$TITLE" ]; then
      wine "$BIN/hvn_capture_window.exe" HalvornD3D11 "$(winepath -w "$WOVEN")" 5000 "$TITLE" >&2
    else
      wine "$BIN/hvn_capture_window.exe" HalvornD3D11 "$(winepath -w "$WOVEN")" 2000 >&2
    fi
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
service_stop
service_save_log "$SVCLOG"

bad=0
if [ -n "$VALIDATE" ]; then
  vk_validation_scan --label "$APP" "$TXT" "$LOG" || { echo "[xr_cube] FAILED: validation of $APP" >&2; bad=1; }
  vk_validation_scan --layer optional --label halvorn-service "$SERVICE_OUTPUT" ||
    { echo "[xr_cube] FAILED: validation of halvorn-service" >&2; bad=1; }
fi
if [ -f "$WOVEN" ]; then
  echo "[xr_cube] saved $WOVEN" >&2
  case "$MODE" in
    anaglyph) python3 "$HERE/check_pictures.py" anaglyph "$WOVEN" || bad=1 ;;
    interlaced|interlace) python3 "$HERE/check_pictures.py" interlaced "$WOVEN" || bad=1 ;;
    squeezed|squeezed_sbs) python3 "$HERE/check_pictures.py" squeezed "$WOVEN" || bad=1 ;;
  esac
else
  echo "[xr_cube] no $(basename "$WOVEN"): the service's window could not be copied" >&2
  bad=1
fi
# The session's road: up to FOCUSED, then back down when it ends.
if grep -q '^session state: FOCUSED' "$TXT" && grep -q '^session state: STOPPING' "$TXT"; then
  echo "[xr_cube] the session went through FOCUSED and back" >&2
else
  echo "[xr_cube] the session did not go through FOCUSED and back:" >&2
  grep '^session state:' "$TXT" >&2
  bad=1
fi
echo "[xr_cube] application output: $TXT, runtime log: $LOG, service log: $SVCLOG" >&2
if [ "$rc" != 0 ]; then
  echo "[xr_cube] $APP through the service FAILED (exit code $rc):" >&2
  grep '^FAILED:' "$TXT" >&2
  exit "$rc"
fi
exit $bad
