#!/bin/bash
# The service's memory per killed client: ROUNDS times the D3D11 hvn_xr_cube
# runs through the service, is killed (SIGKILL, as kill -9 of a crashed
# application) after 2 s of frames, and the idle service's figures are read
# from outside (hvn_process_memory: Windows' PagefileUsage, private bytes,
# working set and handles; of its Unix process VmData, VmRSS and its parts,
# threads and mappings). Prints one line per round and the growth per client
# over rounds 5 to ROUNDS, and keeps the mappings (smaps) of rounds 5 and
# ROUNDS in OUT.
# Under Wine PagefileUsage is the Unix process's resident anonymous memory
# (RssAnon): it also grows when the allocators of Wine's Unix side (and the
# GL driver under it) touch pages of heaps they already hold, which VmData,
# the private address space, does not show.
#   service_kill_memory.sh BIN OUT [ROUNDS]
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver); run it through scripts/test-desktop.sh.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: service_kill_memory.sh BIN OUT [ROUNDS]" >&2; exit 2; }
BIN=$1 OUT=$2 ROUNDS=${3:-20}
HERE=$(cd "$(dirname "$0")" && pwd)
APP=hvn_xr_cube
mkdir -p "$OUT"
SERVICE_TAG=kill_memory
. "$HERE/../tests/apps/service_run.sh"
trap service_cleanup EXIT
service_register || exit 1
export SIM_DISPLAY_OUTPUT=anaglyph
unset HVN_LEGACY_STANDALONE
service_start || exit 1
winpid=$(wine "$BIN/hvn_wait_service_pipe.exe" 0 | tr -d '\r')
unix_status() {
  awk '/^VmData|^VmRSS|^RssAnon|^RssFile|^RssShmem|^Threads/ { printf "%s %s ", $1, $2 }' "/proc/$svc/status" 2>/dev/null
  printf 'maps: %s ' "$(wc -l <"/proc/$svc/maps" 2>/dev/null)"
}
figures() { wine "$BIN/hvn_process_memory.exe" "$winpid" | tr -d '\r'; }
say "round 0: $(figures) $(unix_status)"
declare -a pagefile vmdata
for r in $(seq 1 "$ROUNDS"); do
  TXT=$OUT/kill_$r.txt
  : >"$TXT"
  # Started straight, so that its process id is the application's own.
  KVB_FORCE_MODE=ipc wine "$BIN/$APP.exe" --api d3d11 --frames 100000 >"$TXT" 2>"$OUT/kill_$r.log" &
  app=$!
  for _ in $(seq 1 300); do
    grep -qs '^presented: first frame' "$TXT" && break
    kill -0 $app 2>/dev/null || break
    sleep 0.1
  done
  sleep 2
  kill -KILL $app 2>/dev/null
  wait $app 2>/dev/null
  grep -qs '^presented: first frame' "$TXT" || say "round $r: the application showed no frame before it was killed"
  # The service notices the broken pipe and tears the client down.
  sleep 3
  line=$(figures)
  pagefile[$r]=$(echo "$line" | awk '{ print $2 }')
  vmdata[$r]=$(awk '/^VmData/ { print $2 }' "/proc/$svc/status" 2>/dev/null)
  say "round $r: $line $(unix_status)"
  # The mappings after the first rounds and at the end, to tell what grows.
  if [ "$r" -eq 5 ] || [ "$r" -eq "$ROUNDS" ]; then
    cp "/proc/$svc/smaps" "$OUT/smaps_$r.txt" 2>/dev/null
  fi
  kill -0 "$svc" 2>/dev/null || { say "FAILED: the service ended in round $r"; exit 1; }
done
if [ "$ROUNDS" -ge 6 ]; then
  awk -v a="${pagefile[5]}" -v b="${pagefile[$ROUNDS]}" -v n=$((ROUNDS - 5)) \
    'BEGIN { printf "[kill_memory] PagefileUsage over rounds 5-%d: %.2f MB per client\n", 5 + n, (b - a) / n / 1048576 }' >&2
  awk -v a="${vmdata[5]:-0}" -v b="${vmdata[$ROUNDS]:-0}" -v n=$((ROUNDS - 5)) \
    'BEGIN { printf "[kill_memory] VmData over rounds 5-%d: %.0f KB per client\n", 5 + n, (b - a) / n }' >&2
fi
service_stop
service_save_log "$OUT/halvorn-service.log"
