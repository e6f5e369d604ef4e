#!/bin/bash
# The present owner end to end through the real halvorn-service, which this
# script starts from the build's bin folder and stops by its process id:
# hvn_xr_present_owner (XR_HVN_weave, D3D11, service mode) binds its window,
# submits a two-view atlas and checks the woven frame it reads back (it checks
# every answer itself). The sim display weaves as an anaglyph.
#   run_present_owner.sh BIN OUT
#     BIN   the build's bin folder
#     OUT   folder for the program's output (present_owner.txt), the
#           runtime's log (present_owner.log) and the service's log
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Every wait is bounded. Exits non-zero when a check fails.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: run_present_owner.sh BIN OUT" >&2; exit 2; }
BIN=$1 OUT=$2
TXT=$OUT/present_owner.txt LOG=$OUT/present_owner.log SVCLOG=$OUT/halvorn-service.log
mkdir -p "$OUT"
rm -f "$TXT" "$LOG" "$SVCLOG"

SERVICE_TAG=present-owner
. "$(cd "$(dirname "$0")" && pwd)/../service_run.sh"
trap service_cleanup EXIT
service_register || exit 1
export SIM_DISPLAY_OUTPUT=anaglyph
unset HVN_LEGACY_STANDALONE
service_start || exit 1

rc=0
KVB_FORCE_MODE=ipc timeout 120 wine "$BIN/hvn_xr_present_owner.exe" >"$TXT" 2>"$LOG" || rc=$?
tr -d '\r' <"$TXT" | sed 's/^/  /' >&2

service_stop
service_save_log "$SVCLOG"
if [ "$rc" != 0 ]; then
  say "FAILED: hvn_xr_present_owner ended with $rc"
  grep -i 'weave' "$LOG" "$SVCLOG" 2>/dev/null | tail -8 >&2
fi
say "outputs: $OUT (service log: $SVCLOG)"
[ "$rc" = 0 ]
