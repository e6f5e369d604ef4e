#!/bin/bash
# Runs the D3D11 hvn_xr_cube against halvorn-service started with
# --workspace: the application's frames reach the service's workspace, where
# its window waits for a controller to place it, so the workspace window
# weaves the empty-workspace screen. The service's window is copied from the
# screen and checked (check_workspace_picture.py empty), and the service's
# log must show the workspace on and the application in a workspace slot.
#   run_xr_cube_workspace.sh BIN OUT FRAMES
#     BIN     the build's bin folder
#     OUT     folder for hvn_xr_cube_workspace.txt (the application's output),
#             hvn_xr_cube_workspace.log (the runtime library's log),
#             halvorn-service_workspace.log (the service's log) and
#             woven_workspace.png
#     FRAMES  frames the application submits
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Every wait is bounded. Exits non-zero when the service or the
# application fails, or the picture is missing or wrong.
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: run_xr_cube_workspace.sh BIN OUT FRAMES" >&2; exit 2; }
BIN=$1 OUT=$2 FRAMES=$3
HERE=$(cd "$(dirname "$0")" && pwd)
APP=hvn_xr_cube
TXT=$OUT/${APP}_workspace.txt LOG=$OUT/${APP}_workspace.log WOVEN=$OUT/woven_workspace.png
SVCLOG=$OUT/halvorn-service_workspace.log
# The service's own window (the workspace's output), by its title.
TITLE="Halvorn — D3D11 Native Compositor"
mkdir -p "$OUT"
rm -f "$TXT" "$LOG" "$WOVEN" "$SVCLOG"

SERVICE_TAG=workspace
. "$HERE/../service_run.sh"
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  service_cleanup
}
trap cleanup EXIT
service_register || exit 1
export SIM_DISPLAY_OUTPUT=anaglyph
unset HVN_LEGACY_STANDALONE
service_start --workspace || exit 1

echo "[workspace] running $APP (d3d11) through the service for $FRAMES frames" >&2
HOLD=$OUT/.hold_workspace
rm -f "$HOLD"
KVB_FORCE_MODE=ipc timeout 120 wine "$BIN/$APP.exe" --api d3d11 --frames "$FRAMES" \
  --hold-file "$(winepath -w "$HOLD")" >"$TXT" 2>"$LOG" &
app=$!
# The picture once the application's frames have been flowing a while (or
# after 60 s whatever it says: its window is not shown either way).
for _ in $(seq 1 600); do
  kill -0 $app 2>/dev/null || break
  grep -qs '^presented: first frame' "$TXT" && break
  sleep 0.1
done
sleep 2
wine "$BIN/hvn_capture_window.exe" HalvornD3D11 "$(winepath -w "$WOVEN")" 5000 "$TITLE" >&2
touch "$HOLD"
rc=0
wait $app || rc=$?
app=
rm -f "$HOLD"
service_stop
service_save_log "$SVCLOG"

bad=0
if [ -f "$WOVEN" ]; then
  echo "[workspace] saved $WOVEN" >&2
  python3 "$HERE/check_workspace_picture.py" empty "$WOVEN" || bad=1
else
  echo "[workspace] no $(basename "$WOVEN"): the service's window could not be copied" >&2
  bad=1
fi
if [ -f "$SVCLOG" ]; then
  for want in 'Multi-comp: combined atlas' 'Color (ADR-021): model=A/passthrough'; do
    if ! grep -q "$want" "$SVCLOG"; then
      echo "[workspace] the service's log lacks '$want'" >&2
      bad=1
    fi
  done
  if grep -q 'multi_compositor_compose: caught an exception' "$SVCLOG"; then
    echo "[workspace] the compose failed in the service" >&2
    bad=1
  fi
else
  echo "[workspace] no service log" >&2
  bad=1
fi
echo "[workspace] application output: $TXT, runtime log: $LOG, service log: $SVCLOG" >&2
if [ "$rc" != 0 ]; then
  echo "[workspace] $APP through the workspace FAILED (exit code $rc):" >&2
  grep '^FAILED:' "$TXT" >&2
  exit "$rc"
fi
[ "$bad" = 0 ] || echo "[workspace] FAILED" >&2
exit $bad
