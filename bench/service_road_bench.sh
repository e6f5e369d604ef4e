#!/bin/bash
# The service road against in process, side by side in one run: the cube
# application (hvn_xr_cube, as the main job runs it) in process and through
# halvorn-service with one client, for D3D11 and Vulkan, plus the service
# pipeline's bare copy + present of a window of the output's size
# (service_pipeline_bench's baseline) in the same run.
#   service_road_bench.sh BIN OUT [FRAMES [APIS]]
#     BIN     the build's bin folder
#     OUT     folder for every run's output and logs
#     FRAMES  frames each application submits (default 150)
#     APIS    "d3d11 vulkan" when left out
# Per row: application frames/s, frames woven by the service and frames
# presented in its window (the frame witness, per second), the service's
# parks and the phases of its slow frames (focus bind, crop, weave, present).
# Every run's own checks must pass (the woven picture sampled from the screen,
# the session's road, every frame but the first drawn with the cube);
# otherwise the row says which failed and no ratio is printed (exit 1). The
# frame id that reached the window is not checked yet, so the ratio is
# refused in any case ("NO RATIO", exit 1) and the rates stand side by side.
# Needs the Wine environment of the harness (run inside the chroot after
# scripts/in-chroot/configure.sh and wine-env.sh).
set -uo pipefail
[ $# -ge 2 ] && [ $# -le 4 ] || { echo "usage: service_road_bench.sh BIN OUT [FRAMES [APIS]]" >&2; exit 2; }
BIN=$1 OUT=$2 FRAMES=${3:-150} APIS=${4:-d3d11 vulkan}
HERE=$(cd "$(dirname "$0")" && pwd)
CUBE=$HERE/../tests/apps/xr_cube
MODE=anaglyph
mkdir -p "$OUT"
export HVN_FRAME_WITNESS=1

# "frames: 150 submitted, 149 with the cube drawn, 6.35 s, 23.5 frames/s"
app_line() { grep -h '^frames: [0-9]* submitted' "$1" 2>/dev/null | tail -1; }
app_rate() { app_line "$1" | sed -n 's/.* \([0-9.]*\) frames\/s.*/\1/p'; }
# Every frame but the first drew the cube.
app_frames_ok() {
  local l; l=$(app_line "$1")
  local sub drawn
  sub=$(echo "$l" | sed -n 's/^frames: \([0-9]*\) submitted.*/\1/p')
  drawn=$(echo "$l" | sed -n 's/.*submitted, \([0-9]*\) with the cube.*/\1/p')
  [ -n "$sub" ] && [ -n "$drawn" ] && [ "$sub" -ge "$FRAMES" ] && [ $((sub - drawn)) -le 1 ]
}
# The witness's windows of a log: mean presents/s and weaves/s over the
# windows that saw an application weave.
witness() {
  grep -h '\[WITNESS\]' "$@" 2>/dev/null | awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["weaves/s"] + 0 > 0) { n++; p += v["presents/s"]; w += v["weaves/s"] } }
    END { if (n) printf "%.1f %.1f", w / n, p / n; else printf "- -" }'
}
# A site's phases from its "[ROAD] site=S frames=N a_us=.. b_us=.." lines,
# averaged over the windows weighted by their frames: "a 1.2 ms, b 3.4 ms".
road() {
  grep -h "\[ROAD\] site=$2 " "$1" 2>/dev/null | awk '
    { n = 0; for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "frames") n = kv[2] }
      for (i = 1; i <= NF; i++) { split($i, kv, "="); k = kv[1]
        if (k ~ /_us$/) { if (!(k in sum)) order[++m] = k; sum[k] += kv[2] * n } }
      total += n }
    END { if (!total) { printf "no figures"; exit }
      for (j = 1; j <= m; j++) { k = order[j]; name = substr(k, 1, length(k) - 3)
        printf "%s%s %.1f ms", (j > 1 ? ", " : ""), name, sum[k] / total / 1000 } }'
}
# The frames the parks cost (the last running total the service noted).
park_cost() {
  grep -h 'park cost' "$1" 2>/dev/null | tail -1 | sed -n 's/.*(\([0-9]*\) since start).*/\1/p'
}

declare -A RATE OK WIT
# One run: row KEY, the application's output TXT and log LOG (the witness's
# lines), then the runner and its arguments.
run_row() {
  local key=$1 txt=$2 log=$3 rc
  shift 3
  "$@" >"$OUT/road_$key.out" 2>&1
  rc=$?
  OK[$key]=yes
  [ $rc = 0 ] || OK[$key]="run failed ($rc; $OUT/road_$key.out)"
  app_frames_ok "$txt" || OK[$key]="not every frame drew the cube"
  RATE[$key]=$(app_rate "$txt")
  WIT[$key]=$(witness "$log")
}
fail=0
for api in $APIS; do
  case "$api" in d3d11) in_txt=hvn_xr_cube_d3d11 svc_suf= ;; vulkan) in_txt=hvn_xr_cube svc_suf=_vk ;;
    *) echo "service_road_bench: API is d3d11 or vulkan, not '$api'" >&2; exit 2 ;; esac
  run_row "in_$api" "$OUT/$in_txt.txt" "$OUT/$in_txt.log" "$CUBE/run_xr_cube.sh" "$BIN" "$OUT" "$FRAMES" "$MODE" "$api"
  run_row "svc_$api" "$OUT/hvn_xr_cube_service$svc_suf.txt" "$OUT/halvorn-service$svc_suf.log" \
    "$CUBE/run_xr_cube_service.sh" "$BIN" "$OUT" "$FRAMES" "$MODE" default "$api"
done

# The bare present of a window of the output's size, in the same run.
bare=$(cd "$BIN" && wine ./service_pipeline_bench.exe 30 2>"$OUT/road_bare.err" | tee "$OUT/road_bare.out" |
  sed -n 's/.*bare copy + present *\([0-9.]*\) us.*/\1/p')

printf '%-8s %-12s %9s %9s %11s %7s %s\n' API path "frames/s" "woven/s" "presented/s" parks checks
for api in $APIS; do
  case "$api" in d3d11) svc_suf= ;; vulkan) svc_suf=_vk ;; esac
  svclog=$OUT/halvorn-service$svc_suf.log
  parks=$(grep -c 'parking that presenter' "$svclog" 2>/dev/null)
  read -r w p <<<"${WIT[in_$api]}"
  printf '%-8s %-12s %9s %9s %11s %7s %s\n' "$api" "in process" "${RATE[in_$api]:--}" "$w" "$p" - "${OK[in_$api]}"
  read -r w p <<<"${WIT[svc_$api]}"
  printf '%-8s %-12s %9s %9s %11s %7s %s\n' "$api" "service" "${RATE[svc_$api]:--}" "$w" "$p" "${parks:-0}" "${OK[svc_$api]}"
  case "$api" in d3d11) applog=$OUT/hvn_xr_cube_service.log ;; vulkan) applog=$OUT/hvn_xr_cube_service_vk.log ;; esac
  echo "  $api one frame's path: application's commit: $(road "$applog" client_commit);"
  echo "    service commit: $(road "$svclog" service_commit);"
  pc=$(park_cost "$svclog")
  echo "    render thread: $(road "$svclog" service_frame); parks cost ${pc:-0} frames never woven"
done
if [ -n "$bare" ]; then
  awk -v us="$bare" 'BEGIN { printf "bare copy + present of the output window: %.1f ms (%.1f frames/s at most)\n", us / 1000, 1e6 / us }'
else
  echo "bare copy + present: no figure (see $OUT/road_bare.err)"
  fail=1
fi
for api in $APIS; do
  for k in in_$api svc_$api; do [ "${OK[$k]}" = yes ] || { echo "NO RATIO: $api ${k%%_*}: ${OK[$k]}"; fail=1; }; done
  [ -n "${RATE[in_$api]}" ] && [ -n "${RATE[svc_$api]}" ] || { echo "NO RATIO: $api: a frame rate is missing"; fail=1; }
done
[ $fail = 0 ] || exit 1
# Not yet checked: that the frame id which reached the service's window is the
# one the application submitted (the service does not report the id it
# presents). Until it is, the rates above stand side by side without a ratio.
echo "NO RATIO: the frame id that reached the window is not checked (the service does not report it)"
exit 1
