#!/bin/bash
# The workspace controller end to end through the real halvorn-service, which
# this script starts from the build's bin folder and stops by its process id:
#  1. hvn_xr_cube (D3D11) in service mode, started as a workspace session
#     (HALVORN_WORKSPACE_SESSION=1), renders; with --capture-atlas it asks for
#     its own projection-only atlas (xrCaptureAtlasHVN) while the workspace is
#     off;
#  2. hvn_xr_workspace_unregistered (the controller under a name the service
#     does not know) must be refused every controller call;
#  3. hvn_xr_workspace_controller, registered as a workspace controller in the
#     prefix's HKLM for the run, activates the workspace, finds, moves, hides,
#     shows and focuses the cube's window, captures the composed workspace and
#     deactivates (it checks every answer itself).
# Both captures are copied from the service's captures folder and checked:
# the cube's atlas as the in-process atlas is (both views), the workspace
# capture as the composed workspace: not flat, each eye's tile showing that
# eye's view of the cube's window over the workspace's background
# (check_workspace_picture.py window).
#   run_workspace_controller.sh BIN OUT
#     BIN   the build's bin folder
#     OUT   folder for the programs' output (*.txt), the runtime's and the
#           service's logs, atlas_workspace_app.png and workspace_capture.png
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Every wait is bounded. Exits non-zero when a program fails or
# a picture is missing or wrong.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: run_workspace_controller.sh BIN OUT" >&2; exit 2; }
BIN=$1 OUT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK=$HERE/../xr_cube/check_pictures.py
CUBE_TXT=$OUT/hvn_xr_cube_workspace.txt CUBE_LOG=$OUT/hvn_xr_cube_workspace.log
REFUSED_TXT=$OUT/controller_unregistered.txt REFUSED_LOG=$OUT/controller_unregistered.log
CTL_TXT=$OUT/controller.txt CTL_LOG=$OUT/controller.log SVCLOG=$OUT/halvorn-service.log
APP_PNG=$OUT/atlas_workspace_app.png WS_PNG=$OUT/workspace_capture.png
APP_PREFIX=hvn_test_workspace_app CTL_PREFIX=hvn_test_workspace_controller
REG_KEY='HKLM\Software\Halvorn\WorkspaceControllers\hvn-test-xr-controller'
mkdir -p "$OUT"
rm -f "$CUBE_TXT" "$CUBE_LOG" "$REFUSED_TXT" "$REFUSED_LOG" "$CTL_TXT" "$CTL_LOG" "$SVCLOG" "$APP_PNG" "$WS_PNG"

SERVICE_TAG=workspace
. "$HERE/../service_run.sh"
app=
cleanup() {
  [ -z "$app" ] || { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
  service_cleanup
  wine reg delete "$REG_KEY" /f >/dev/null 2>&1
}
trap cleanup EXIT
service_register || exit 1
wine reg add "$REG_KEY" /v Binary /t REG_SZ /d "$(winepath -w "$BIN/hvn_xr_workspace_controller.exe")" /f \
  >/dev/null 2>&1 || { say "FAILED: cannot register the test controller"; exit 1; }

CAPTURES=$LOCAL_DIR/captures
rm -f "$CAPTURES/${APP_PREFIX}"_atlas_*.png "$CAPTURES/${CTL_PREFIX}"_atlas_*.png
export SIM_DISPLAY_OUTPUT=anaglyph
unset HVN_LEGACY_STANDALONE
service_start || exit 1

# 1. The application: 300 frames, then held until the controller is done (at
#    most 15 s past them).
HOLD=$OUT/.hold_workspace
rm -f "$HOLD"
say "running hvn_xr_cube (d3d11) through the service as a workspace session"
HALVORN_WORKSPACE_SESSION=1 KVB_FORCE_MODE=ipc timeout 240 wine "$BIN/hvn_xr_cube.exe" --api d3d11 --frames 300 \
  --hold-file "$(winepath -w "$HOLD")" --capture-atlas "$APP_PREFIX" >"$CUBE_TXT" 2>"$CUBE_LOG" &
app=$!
for _ in $(seq 1 1200); do
  grep -qs '^atlas capture:' "$CUBE_TXT" && break
  kill -0 $app 2>/dev/null || break
  sleep 0.1
done
bad=0
if ! grep -qs '^atlas capture:' "$CUBE_TXT"; then
  say "FAILED: hvn_xr_cube asked for no atlas within 120 s:"
  grep '^FAILED:' "$CUBE_TXT" >&2
  bad=1
fi

run_controller() { # EXE TXT LOG ARGS...
  local exe=$1 txt=$2 log=$3 rc=0
  shift 3
  timeout 120 wine "$BIN/$exe" "$@" >"$txt" 2>"$log" || rc=$?
  tr -d '\r' <"$txt" | sed 's/^/  /' >&2
  return $rc
}
if [ $bad = 0 ]; then
  # 2. Not registered: refused.
  say "running the controller under a name the service does not know"
  run_controller hvn_xr_workspace_unregistered.exe "$REFUSED_TXT" "$REFUSED_LOG" --expect-refused \
    || { say "FAILED: the unregistered controller's checks"; bad=1; }
  # 3. Registered: the workspace driven.
  say "running the registered controller"
  run_controller hvn_xr_workspace_controller.exe "$CTL_TXT" "$CTL_LOG" --capture-prefix "$CTL_PREFIX" \
    || { say "FAILED: the controller's checks"; bad=1; }
fi

touch "$HOLD"
rc=0
wait $app || rc=$?
app=
rm -f "$HOLD"
service_stop
service_save_log "$SVCLOG"
if [ "$rc" != 0 ]; then
  say "FAILED: hvn_xr_cube ended with $rc:"
  grep '^FAILED:' "$CUBE_TXT" >&2
  bad=1
fi

# The pictures: copied from the captures folder, then checked.
save() { # PREFIX DEST CHECK
  local found
  found=$(ls -t "$CAPTURES/$1"_atlas_*.png 2>/dev/null | head -1)
  if [ -z "$found" ]; then
    say "FAILED: no $1_atlas_*.png in the service's captures folder"
    return 1
  fi
  cp "$found" "$2" && say "saved $2 (from $(basename "$found"))"
  [ -z "$3" ] || python3 "$CHECK" "$3" "$2" >&2 || { say "FAILED: $(basename "$2") does not show what it must"; return 1; }
}
save "$APP_PREFIX" "$APP_PNG" atlas || bad=1
if [ -f "$CTL_TXT" ]; then
  # The composed workspace with the cube's window shown: not flat, and each
  # eye's tile shows that eye's view of the window over the workspace. The
  # file's name ends in the tile layout (PREFIX_atlas_N_CxR.png).
  if save "$CTL_PREFIX" "$WS_PNG" not-flat; then
    layout=$(ls -t "$CAPTURES/${CTL_PREFIX}"_atlas_*.png | head -1 | sed -n 's/.*_atlas_[0-9]*_\([0-9]*x[0-9]*\)\.png$/\1/p')
    if [ -z "$layout" ]; then
      say "FAILED: the workspace capture's name gives no tile layout"
      bad=1
    elif ! python3 "$HERE/../xr_cube/check_workspace_picture.py" window "$layout" "$WS_PNG" >&2; then
      say "FAILED: the workspace capture does not show the cube's window where it was placed"
      bad=1
    fi
  else
    bad=1
  fi
fi
if grep -qs 'multi_compositor_compose' "$SVCLOG"; then
  say "FAILED: the service's log reports the workspace compose missing or failing:"
  grep 'multi_compositor_compose' "$SVCLOG" | head -3 >&2
  bad=1
fi
say "outputs: $OUT (service log: $SVCLOG)"
exit $bad
