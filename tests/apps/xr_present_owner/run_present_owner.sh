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

say() { echo "[present-owner] $*" >&2; }

wine reg add 'HKLM\Software\Khronos\OpenXR\1' /v ActiveRuntime /t REG_SZ \
  /d "$(winepath -w "$BIN/Halvorn_win64.json")" /f >/dev/null 2>&1 || { say "FAILED: cannot register the runtime"; exit 1; }
wine "$BIN/hvn_register_dp.exe" sim-display "$(winepath -w "$BIN/Halvorn-DorEvodova.dll")" \
  "Halvorn Sim Display" Halvorn 900 >&2 || exit 1

LOCAL_DIR=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")/Halvorn
svc=
stop_service() {
  [ -n "$svc" ] || return 0
  if kill -0 "$svc" 2>/dev/null; then
    kill -TERM "$svc" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$svc" 2>/dev/null; then
      say "the service did not end within 10 s of SIGTERM; killing it"
      kill -KILL "$svc" 2>/dev/null
    fi
  fi
  wait "$svc" 2>/dev/null
  svc=
}
cleanup() {
  stop_service
  wine "$BIN/hvn_register_dp.exe" --remove sim-display >/dev/null 2>&1
}
trap cleanup EXIT

if wine "$BIN/hvn_wait_service_pipe.exe" 0 >/dev/null 2>&1; then
  say "FAILED: a service already owns the pipe"
  exit 1
fi
export SIM_DISPLAY_OUTPUT=anaglyph
unset HVN_LEGACY_STANDALONE
START_MARK=$(mktemp)
say "starting halvorn-service"
HVN_HEALTH_MS=0 wine "$BIN/halvorn-service.exe" >/dev/null 2>&1 &
svc=$!
if ! winpid=$(wine "$BIN/hvn_wait_service_pipe.exe" 30000 | tr -d '\r'); then
  say "FAILED: the service's pipe did not appear within 30 s"
  exit 1
fi
say "the service listens (Windows pid $winpid, Unix pid $svc)"

rc=0
KVB_FORCE_MODE=ipc timeout 120 wine "$BIN/hvn_xr_present_owner.exe" >"$TXT" 2>"$LOG" || rc=$?
tr -d '\r' <"$TXT" | sed 's/^/  /' >&2

stop_service
newest=$(find "$LOCAL_DIR" -maxdepth 1 -name 'Halvorn_halvorn-service.exe.*.log' -newer "$START_MARK" \
  2>/dev/null | xargs -r ls -t | head -1)
rm -f "$START_MARK"
[ -z "$newest" ] || cp "$newest" "$SVCLOG"
if [ "$rc" != 0 ]; then
  say "FAILED: hvn_xr_present_owner ended with $rc"
  grep -i 'weave' "$LOG" "$SVCLOG" 2>/dev/null | tail -8 >&2
fi
say "outputs: $OUT (service log: $SVCLOG)"
[ "$rc" = 0 ]
