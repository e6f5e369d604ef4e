#!/bin/bash
# Start-ups of the D3D11 hvn_xr_cube through the service while another local
# program opens and closes the service's pipe from four threads without
# pause (hvn_pipe_churn): every start-up must reach FOCUSED within 15 s.
#   run_xr_cube_churn.sh BIN OUT STARTS
#     BIN     the build's bin folder
#     OUT     folder for the applications' outputs (churn_N.txt), the
#             churner's output and the service's log
#     STARTS  how many start-ups, one after another
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Every wait is bounded. Exits non-zero when a start-up misses
# FOCUSED in time or the service ends.
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: run_xr_cube_churn.sh BIN OUT STARTS" >&2; exit 2; }
BIN=$1 OUT=$2 STARTS=$3
HERE=$(cd "$(dirname "$0")" && pwd)
APP=hvn_xr_cube
FOCUS_LIMIT_S=15
mkdir -p "$OUT"
rm -f "$OUT"/churn_*.txt "$OUT"/churn_*.log "$OUT/churner.txt" "$OUT/halvorn-service.log"

SERVICE_TAG=xr_cube_churn
. "$HERE/../service_run.sh"
churner=
cleanup() {
  [ -z "$churner" ] || { kill -TERM "$churner" 2>/dev/null; wait "$churner" 2>/dev/null; }
  service_cleanup
}
trap cleanup EXIT
service_register || exit 1
export SIM_DISPLAY_OUTPUT=anaglyph
unset HVN_LEGACY_STANDALONE
service_start || exit 1

# Longer than every start-up together may take; stopped at the end.
wine "$BIN/hvn_pipe_churn.exe" '\\.\pipe\halvorn\halvorn_comp_ipc' 4 $((STARTS * 70000)) >"$OUT/churner.txt" 2>&1 &
churner=$!
sleep 1

missed=0
for i in $(seq 1 "$STARTS"); do
  TXT=$OUT/churn_$i.txt
  : >"$TXT"
  start=$(date +%s.%N)
  KVB_FORCE_MODE=ipc timeout 60 wine "$BIN/$APP.exe" --api d3d11 --frames 30 >"$TXT" 2>"$OUT/churn_$i.log" &
  app=$!
  focused=
  while :; do
    if grep -qs '^session state: FOCUSED' "$TXT"; then
      focused=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }')
      break
    fi
    kill -0 $app 2>/dev/null || break
    if awk -v s="$start" -v n="$(date +%s.%N)" -v l="$FOCUS_LIMIT_S" 'BEGIN { exit !(n - s > l) }'; then
      break
    fi
    sleep 0.1
  done
  wait $app
  rc=$?
  if [ -n "$focused" ] && awk -v f="$focused" -v l="$FOCUS_LIMIT_S" 'BEGIN { exit !(f <= l) }'; then
    say "start-up $i: FOCUSED after $focused s (exit code $rc)"
  else
    say "start-up $i: no FOCUSED within $FOCUS_LIMIT_S s (exit code $rc):"
    grep -h 'FAILED\|giving up\|Failed to connect' "$TXT" "$OUT/churn_$i.log" >&2
    missed=$((missed + 1))
  fi
  if ! kill -0 "$svc" 2>/dev/null; then
    say "FAILED: the service ended during start-up $i"
    exit 1
  fi
done
kill -TERM "$churner" 2>/dev/null
wait "$churner" 2>/dev/null
churner=
service_stop
service_save_log "$OUT/halvorn-service.log"
if [ "$missed" -ne 0 ]; then
  say "FAILED: $missed of $STARTS start-ups did not reach FOCUSED within $FOCUS_LIMIT_S s under the churn"
  exit 1
fi
say "$STARTS of $STARTS start-ups reached FOCUSED within $FOCUS_LIMIT_S s under the churn"
