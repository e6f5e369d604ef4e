#!/bin/bash
# The conformance suite's pipelined frame loop (frame_loop_bench.exe: a
# simulation thread in xrWaitFrame and 90 % of the period busy, a frame
# thread in xrBeginFrame, 70 % of the period drawing and busy, xrEndFrame;
# 180 warm-up frames, 200 timed) in process and through halvorn-service,
# side by side in one run, one process per API and path.
#   frame_loop_bench.sh BIN OUT [APIS]
#     BIN   the build's bin folder
#     OUT   folder for every run's output and logs
#     APIS  "vulkan d3d11 d3d12 opengl" when left out
# Per API and path: the suite's two figures (overhead = the average frame
# time / the predicted display period - 1, limit < 0.5; the average
# xrBeginFrame time / the period, limit < 0.1) and the average xrWaitFrame,
# xrBeginFrame and xrEndFrame times. Through the service every frame the
# application submitted is followed by its id (the service took each one,
# refused none, and each picture was woven or overwritten by a newer one
# before a weave). Then the frame rate through the service against in process
# (the ratio of their frame times). The machine's cores and load are printed
# first: the suite's busy-waits take two cores a client; measure on an idle
# machine. A row whose checks failed says which and gets no ratio (exit 1).
# Needs the Wine environment of the harness (run inside the chroot after
# scripts/in-chroot/configure.sh).
set -uo pipefail
[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: frame_loop_bench.sh BIN OUT [APIS]" >&2; exit 2; }
BIN=$1 OUT=$2 APIS=${3:-vulkan d3d11 d3d12 opengl}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT"
. "$HERE/frame_road.sh"
SERVICE_TAG=frame_loop
. "$HERE/../tests/apps/service_run.sh"
trap service_cleanup EXIT
export HVN_FRAME_WITNESS=1

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
service_register >/dev/null 2>&1 || { echo "FAILED: cannot register the runtime"; exit 1; }

declare -A RES CHECK
# One run: KEY, the API, then KVB_FORCE_MODE's value.
run_one() {
  local key=$1 api=$2 mode=$3 rc
  KVB_FORCE_MODE=$mode timeout 600 wine "$BIN/frame_loop_bench.exe" "$api" >"$OUT/$key.out" 2>"$OUT/$key.log"
  rc=$?
  RES[$key]=$(grep -h "^RESULT api=$api " "$OUT/$key.out" | tr -d '\r' | tail -1)
  CHECK[$key]=ok
  if [ $rc != 0 ] || [ -z "${RES[$key]}" ]; then
    CHECK[$key]="run failed ($rc): $(grep -h -m1 'FAILED' "$OUT/$key.out" | tr -d '\r')"
  fi
}
for api in $APIS; do run_one "in_$api" "$api" native; done
if service_start; then
  for api in $APIS; do run_one "svc_$api" "$api" ipc; done
  service_stop
  service_save_log "$OUT/halvorn-service.log" || echo "no service log saved"
  for api in $APIS; do
    [ "${CHECK[svc_$api]}" = ok ] || continue
    road=$(frame_road "$OUT/svc_$api.log" "$OUT/halvorn-service.log" "$(road_field "${RES[svc_$api]}" layered)")
    case "$road" in
      ok*) read -r _ sub woven sup pres _ <<<"$road"
        CHECK[svc_$api]="ok: $sub submitted, $woven woven, $sup overwritten before a weave, $pres presented" ;;
      *) CHECK[svc_$api]="frame ids: $road" ;;
    esac
  done
else
  for api in $APIS; do CHECK[svc_$api]="the service did not start"; done
fi

printf '%-7s %-11s %6s  %8s %6s  %7s %7s %7s  %s\n' api path period overhead begin wait begin end checks
printf '%-7s %-11s %6s  %8s %6s  %7s %7s %7s\n' "" "" ms "< 0.5" "< 0.1" ms ms ms
fail=0
for api in $APIS; do
  for key in in_$api svc_$api; do
    path="in process"
    [ "$key" = "svc_$api" ] && path=service
    r=${RES[$key]}
    f() { road_field "$r" "$1"; }
    case "${CHECK[$key]}" in
      ok*) printf '%-7s %-11s %6.2f  %8.2f %6.3f  %7.2f %7.2f %7.2f  %s\n' "$api" "$path" "$(f period_ms)" \
        "$(f overhead)" "$(f begin)" "$(f wait_ms)" "$(f begin_ms)" "$(f end_ms)" "${CHECK[$key]}" ;;
      *) printf '%-7s %-11s %s\n' "$api" "$path" "${CHECK[$key]}"; fail=1 ;;
    esac
  done
done
for api in $APIS; do
  for key in in_$api svc_$api; do
    case "${CHECK[$key]}" in ok*) ;; *) echo "NO RATIO: $api ${key%%_*}: ${CHECK[$key]}" ;; esac
  done
done
[ $fail = 0 ] || exit 1
for api in $APIS; do
  awk -v a="$api" -v i="$(road_field "${RES[in_$api]}" overhead)" -v v="$(road_field "${RES[svc_$api]}" overhead)" \
    -v ib="$(road_field "${RES[in_$api]}" begin)" -v vb="$(road_field "${RES[svc_$api]}" begin)" 'BEGIN {
      printf "ratio %s: frame rate through the service / in process = %.2fx (overhead %.2f against %.2f, xrBeginFrame %.3f against %.3f of the period; %s)\n",
        a, (1 + i) / (1 + v), v, i, vb, ib, (v < 0.5 && vb < 0.1) ? "under the suite'"'"'s limits" : "OVER the suite'"'"'s limits" }'
done
exit 0
