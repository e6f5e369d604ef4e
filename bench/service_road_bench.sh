#!/bin/bash
# The service road against in process, side by side in one run: the cube
# application (hvn_xr_cube, as the main job runs it) in process and through
# halvorn-service with one client, for D3D11 and Vulkan (and D3D12 when
# asked: APIS "d3d12" or with the others), plus the service
# pipeline's bare copy + present of a window of the output's size
# (service_pipeline_bench's baseline) in the same run.
#   service_road_bench.sh BIN OUT [FRAMES [APIS [CLIENTS]]]
#     BIN     the build's bin folder
#     OUT     folder for every run's output and logs
#     FRAMES  frames each application submits (default 150)
#     APIS    "d3d11 vulkan" when left out; d3d12 may be added
#     CLIENTS the counts of applications run at once besides one ("2 4"
#             when left out; "" for none): each count in process (each
#             application its own window) and through one service, every
#             application's frames/s, median and p95 frame time and, through
#             the service, its frame ids followed; the pictures are not
#             sampled in these runs
# Per row: application frames/s with the median and p95 of its frame time,
# frames woven by the service and frames presented in its window (the frame
# witness, per second), the service's parks and the phases of a frame,
# with the application's calls to the service per frame besides the commit,
# one such call's round trip and the service's handling of it (from the
# request's read to the reply written; the rest is the pipe's). A client
# that reads its released images back at the commit (D3D11, D3D12) reports that
# read apart from the release: its map (the wait for the device) and rows.
# Through the service, the presents of the application's window (each on
# the window's present thread: their time, the rounds that found one still
# running, the parks and the frames they cost) and, when the client goes,
# bare presents of that same window with nothing drawn (Wine's own cost of
# a present, HVN_ROAD_BARE_PRESENTS): the call's time, and the time until the
# service's device had run the present.
# Every run's own checks must pass (the woven picture sampled from the
# screen, the session's road, every frame but the first drawn with the
# cube), and through the service every frame the application submitted is
# followed by its id: the service took each id the client library counted,
# refused none, and each picture the commits wrote into the atlas was woven
# or overwritten by a newer one before any weave (the last may still wait
# for its weave when the session ends). Otherwise the row says which check failed and no ratio is
# printed (exit 1).
# Needs the Wine environment of the harness (run inside the chroot after
# scripts/in-chroot/configure.sh).
set -uo pipefail
[ $# -ge 2 ] && [ $# -le 5 ] || { echo "usage: service_road_bench.sh BIN OUT [FRAMES [APIS [CLIENTS]]]" >&2; exit 2; }
BIN=$1 OUT=$2 FRAMES=${3:-150} APIS=${4:-d3d11 vulkan} CLIENTS=${5-2 4}
HERE=$(cd "$(dirname "$0")" && pwd)
CUBE=$HERE/../tests/apps/xr_cube
MODE=anaglyph
mkdir -p "$OUT"
export HVN_FRAME_WITNESS=1
export HVN_ROAD_BARE_PRESENTS=30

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
# "frame time: median 41.20 ms, p95 60.31 ms over 149 frames" -> "41.20 60.31"
app_times() {
  grep -h '^frame time: median' "$1" 2>/dev/null | tail -1 |
    sed -n 's/.*median \([0-9.]*\) ms, p95 \([0-9.]*\) ms.*/\1 \2/p'
}
. "$(cd "$(dirname "$0")" && pwd)/frame_road.sh"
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
# A site's phases summed, in ms (the frame-weighted mean of their total);
# with a third argument (a field such as round_trip_us) that phase alone.
road_total() {
  grep -h "\[ROAD\] site=$2 " "$1" 2>/dev/null | awk -v only="${3:-}" '
    { n = 0; t = 0; for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "frames") n = kv[2]; if (kv[1] ~ /_us$/ && (only == "" || kv[1] == only)) t += kv[2] }
      sum += t * n; total += n }
    END { if (total) printf "%.1f", sum / total / 1000 }'
}
# How many events a site's lines counted in all (their frames= summed).
road_count() {
  grep -h "\[ROAD\] site=$2 " "$1" 2>/dev/null | awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "frames") n += kv[2] } }
    END { printf "%d", n }'
}
# The departing client's "[ROAD] site=service_presents" line: its window's
# presents and the bare presents of that window.
presents_line() { grep -h '\[ROAD\] site=service_presents ' "$1" 2>/dev/null | tail -1; }
# The frames the parks cost (the last running total the service noted).
park_cost() {
  grep -h 'park cost' "$1" 2>/dev/null | tail -1 | sed -n 's/.*(\([0-9]*\) since start).*/\1/p'
}

declare -A RATE OK WIT TIMES ROADF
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
  TIMES[$key]=$(app_times "$txt")
  [ -n "${TIMES[$key]}" ] || OK[$key]="no frame times"
  WIT[$key]=$(witness "$log")
}
fail=0
for api in $APIS; do
  case "$api" in d3d11) in_txt=hvn_xr_cube_d3d11 svc_suf= ;; vulkan) in_txt=hvn_xr_cube svc_suf=_vk ;;
    d3d12) in_txt=hvn_xr_cube_d3d12 svc_suf=_d3d12 ;;
    *) echo "service_road_bench: API is d3d11, vulkan or d3d12, not '$api'" >&2; exit 2 ;; esac
  run_row "in_$api" "$OUT/$in_txt.txt" "$OUT/$in_txt.log" "$CUBE/run_xr_cube.sh" "$BIN" "$OUT" "$FRAMES" "$MODE" "$api"
  run_row "svc_$api" "$OUT/hvn_xr_cube_service$svc_suf.txt" "$OUT/halvorn-service$svc_suf.log" \
    "$CUBE/run_xr_cube_service.sh" "$BIN" "$OUT" "$FRAMES" "$MODE" default "$api"
  ROADF[$api]=$(frame_road "$OUT/hvn_xr_cube_service$svc_suf.log" "$OUT/halvorn-service$svc_suf.log")
  case "${ROADF[$api]}" in ok*) ;; *) [ "${OK[svc_$api]}" = yes ] && OK[svc_$api]="frame ids: ${ROADF[$api]}" ;; esac
  pl=$(presents_line "$OUT/halvorn-service$svc_suf.log")
  if [ -z "$pl" ]; then
    [ "${OK[svc_$api]}" = yes ] && OK[svc_$api]="the service reported no presents of the window"
  elif [ "$(road_field "$pl" bare_presents)" = 0 ]; then
    [ "${OK[svc_$api]}" = yes ] && OK[svc_$api]="no bare present of the window (gone before the client?)"
  fi
done

# N applications at once: in process (each its own window) or through one
# service. Rows of "api path n k rate median p95 woven presented check".
SERVICE_TAG=road
. "$HERE/../tests/apps/service_run.sh"
trap service_cleanup EXIT
MANY=()
run_many() {
  local api=$1 path=$2 n=$3 k pids=() hold=$OUT/.road_hold
  local base=$OUT/road_${api}_${path}_$n
  : >"$hold"
  service_register >/dev/null 2>&1 || { MANY+=("$api $path $n - - - - - - cannot register the runtime"); return; }
  export SIM_DISPLAY_OUTPUT=$MODE
  local force=
  if [ "$path" = service ]; then
    unset HVN_LEGACY_STANDALONE
    service_start >/dev/null 2>&1 || { MANY+=("$api $path $n - - - - - - the service did not start"); return; }
    force=ipc
  fi
  for k in $(seq 1 "$n"); do
    env ${force:+KVB_FORCE_MODE=$force} timeout 300 wine "$BIN/hvn_xr_cube.exe" --api "$api" --frames "$FRAMES" \
      --hold-file "$(winepath -w "$hold")" >"${base}_$k.txt" 2>"${base}_$k.log" &
    pids+=($!)
  done
  local rcs=()
  for k in $(seq 1 "$n"); do wait "${pids[$((k - 1))]}"; rcs+=($?); done
  if [ "$path" = service ]; then
    service_stop
    service_save_log "$base.svclog" >/dev/null 2>&1
  fi
  for k in $(seq 1 "$n"); do
    local txt=${base}_$k.txt check=ok woven=- presented=- med=- p95=- road
    [ "${rcs[$((k - 1))]}" = 0 ] || check="run failed (${rcs[$((k - 1))]}; $txt)"
    app_frames_ok "$txt" || check="not every frame drew the cube"
    read -r med p95 <<<"$(app_times "$txt")"
    if [ "$path" = service ]; then
      road=$(frame_road "${base}_$k.log" "$base.svclog")
      case "$road" in
        ok*) read -r _ _ woven _ presented _ <<<"$road" ;;
        *) [ "$check" = ok ] && check="frame ids: $road" ;;
      esac
    fi
    local rate; rate=$(app_rate "$txt")
    MANY+=("$api $path $n $k ${rate:--} ${med:--} ${p95:--} $woven $presented $check")
  done
  rm -f "$hold"
}
for api in $APIS; do
  for n in $CLIENTS; do
    run_many "$api" in_process "$n"
    run_many "$api" service "$n"
  done
done

# The bare present of a window of the output's size, in the same run.
bare=$(cd "$BIN" && wine ./service_pipeline_bench.exe 30 2>"$OUT/road_bare.err" | tee "$OUT/road_bare.out" |
  sed -n 's/.*bare copy + present *\([0-9.]*\) us.*/\1/p')

printf '%-8s %-12s %9s %8s %8s %9s %11s %7s %s\n' API path "frames/s" "med ms" "p95 ms" "woven/s" "presented/s" parks checks
for api in $APIS; do
  case "$api" in d3d11) svc_suf= ;; vulkan) svc_suf=_vk ;; d3d12) svc_suf=_d3d12 ;; esac
  svclog=$OUT/halvorn-service$svc_suf.log
  parks=$(grep -c 'parking that presenter' "$svclog" 2>/dev/null)
  for k in in_$api svc_$api; do
    read -r w p <<<"${WIT[$k]}"
    read -r med p95 <<<"${TIMES[$k]}"
    path="in process" pk=-
    [ "$k" = "svc_$api" ] && path=service pk=${parks:-0}
    printf '%-8s %-12s %9s %8s %8s %9s %11s %7s %s\n' "$api" "$path" "${RATE[$k]:--}" "${med:--}" "${p95:--}" "$w" "$p" \
      "$pk" "${OK[$k]}"
  done
  case "${ROADF[$api]}" in
    ok*) read -r _ sub woven sup pres lc lw lp <<<"${ROADF[$api]}"
      echo "  $api frame ids through the service: $sub submitted, $woven woven, $sup overwritten before a weave, $pres presented; last id $lc, last woven $lw, last presented $lp" ;;
    *) echo "  $api frame ids through the service: ${ROADF[$api]}" ;;
  esac
  tl=$(grep -h '\[ROAD\] site=service_throttle ' "$svclog" 2>/dev/null | tail -1)
  echo "  $api commits that waited for the last frame's weave (HVN_SERVICE_THROTTLE): $(road_field "$tl" waits), of them not woven in time: $(road_field "$tl" unwoven)"
  applog=$OUT/hvn_xr_cube_service$svc_suf.log
  echo "  $api one frame's path: application's commit: $(road "$applog" client_commit);"
  echo "    application's calls to the service per frame: $(road "$applog" client_frame);"
  nc=$(road_count "$applog" client_call) nf=$(road_count "$applog" client_frame)
  awk -v nc="$nc" -v nf="$nf" 'BEGIN { printf "    application'"'"'s calls to the service per frame besides the commit: %s\n", (nf > 0 ? sprintf("%.1f", nc / nf) : "no figure") }'
  echo "    one such call: $(road "$applog" client_call); the service's handling of it (read to reply written): $(road "$svclog" server_call);"
  echo "    application's release into the ring, per release (the copy made there, or only queued, then the call): $(road "$applog" client_release);"
  nr=$(road_count "$applog" client_deferred_read)
  if [ "$nr" -gt 0 ]; then
    awk -v nr="$nr" -v nf="$nf" -v ph="$(road "$applog" client_deferred_read)" 'BEGIN { printf "    application'"'"'s read-back of its released images at the commit, before the commit'"'"'s call, per image (%s a frame): %s;\n", (nf > 0 ? sprintf("%.1f", nr / nf) : "no figure"), ph }'
  fi
  echo "    service's layer sync (before_handler: from the request's read, the handle step): $(road "$svclog" server_layer_sync);"
  echo "    service commit: $(road "$svclog" service_commit);"
  echo "    service's upload of one view from the ring: $(road "$svclog" service_upload);"
  # The commit's round trip alone: the client's wait for the throttle comes before it.
  rt=$(road_total "$applog" client_commit round_trip_us) sc=$(road_total "$svclog" service_commit)
  ls=$(road_total "$svclog" server_layer_sync)
  if [ -n "$rt" ] && [ -n "$sc" ]; then
    awk -v rt="$rt" -v sc="$sc" 'BEGIN { printf "    the round trip beyond the service commit (pipe, layer copy and walk, dispatch): %.1f ms of %.1f ms\n", rt - sc, rt }'
  fi
  if [ -n "$rt" ] && [ -n "$ls" ]; then
    awk -v rt="$rt" -v ls="$ls" 'BEGIN { printf "    the pipe alone (commit round trip less the service'"'"'s layer sync from the request'"'"'s read): %.1f ms of %.1f ms\n", rt - ls, rt }'
  fi
  pc=$(park_cost "$svclog")
  echo "    render thread: $(road "$svclog" service_frame); parks cost ${pc:-0} frames never woven"
  pl=$(presents_line "$svclog")
  if [ -n "$pl" ]; then
    f() { road_field "$pl" "$1"; }
    awk -v n="$(f presents)" -v avg="$(f present_avg_us)" -v drawn="$(f drawn_wait_avg_us)" -v slow="$(f over_20ms)" -v busy="$(f busy_skips)" \
      -v parks="$(f parks)" -v refused="$(f park_skips)" -v cost="$(f park_frames)" \
      -v bn="$(f bare_presents)" -v bm="$(f bare_median_us)" -v bp="$(f bare_p95_us)" -v bs="$(f bare_over_20ms)" \
      -v dn="$(f bare_drained)" -v dm="$(f bare_drained_median_us)" 'BEGIN {
        printf "    window presents (own thread): %d, each after waiting %.1f ms for its frame'"'"'s drawing, then the present %.1f ms, %d over 20 ms; rounds a present was still running: %d; parks %d (%d rounds refused), costing %d frames never woven\n", n, drawn / 1000, avg / 1000, slow, busy, parks, refused, cost
        printf "    bare present of the same window (same run, nothing drawn): %d, median %.1f ms, p95 %.1f ms, %d over 20 ms\n", bn, bm / 1000, bp / 1000, bs
        if (dn > 0 && dm > 0)
          printf "    the same presents until the service'"'"'s device had run them: %d, median %.1f ms (at most %.0f presents/s of this window with nothing drawn)\n", dn, dm / 1000, 1000000 / dm
        else
          printf "    the same presents until the service'"'"'s device had run them: not measured\n" }'
  else
    echo "    window presents: no report"
  fi
done
if [ ${#MANY[@]} -gt 0 ]; then
  printf '%-8s %-12s %7s %6s %9s %8s %8s %6s %9s %s\n' API path clients app "frames/s" "med ms" "p95 ms" woven presented checks
  for row in "${MANY[@]}"; do
    read -r a p n k rate med p95 woven pres check <<<"$row"
    printf '%-8s %-12s %7s %6s %9s %8s %8s %6s %9s %s\n' "$a" "$p" "$n" "$k" "$rate" "$med" "$p95" "$woven" "$pres" "$check"
    [ "$check" = ok ] || { echo "NO RATIO: $a $p $n clients, application $k: $check"; fail=1; }
  done
fi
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
for api in $APIS; do
  awk -v a="$api" -v i="${RATE[in_$api]}" -v v="${RATE[svc_$api]}" \
    'BEGIN { printf "ratio %s, one client: service %.1f / in process %.1f frames/s = %.2fx\n", a, v, i, (i > 0 ? v / i : 0) }'
  for n in $CLIENTS; do
    # The mean of all, and the fastest application through the service
    # whose frames were woven: a window parked when another took the panel
    # is neither woven nor throttled, so it draws faster than any shown one.
    printf '%s\n' "${MANY[@]}" | awk -v a="$api" -v n="$n" -v one="${RATE[svc_$api]}" '
      $1 == a && $3 == n { s[$2] += $5; c[$2]++; if ($2 != "service" || $8 + 0 > 1) { if ($5 > m[$2]) m[$2] = $5 } else hid++ }
      END { printf "ratio %s, %d clients: service mean %.1f / in process mean %.1f = %.2fx; fastest woven through the service %.1f = %.2fx of one client (%d parked, not woven)\n",
              a, n, s["service"] / c["service"], s["in_process"] / c["in_process"],
              (s["in_process"] > 0 ? s["service"] / s["in_process"] : 0), m["service"], (one > 0 ? m["service"] / one : 0), hid }'
  done
done
exit 0
