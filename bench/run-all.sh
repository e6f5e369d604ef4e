#!/bin/bash
# Runs every benchmark of bench/ once and prints one table: bench, what it
# measured, its baseline, the ratio (product / baseline, side by side in the
# same run) and whether its checks passed.
#   run-all.sh BIN OUT [BENCH...]
#     BIN    the build's bin folder
#     OUT    folder for every bench's output (OUT/<bench>.out) and the table
#            (OUT/table.md, the form docs/performance.md shows)
#     BENCH  only these (names of the table below); all when left out
# Needs the Wine environment of the harness (inside the chroot after
# scripts/in-chroot/configure.sh). A bench passed its checks
# when it exited 0 and printed no "NO RATIO" or "FAILED"; a bench that did not
# gets no ratio in the table, only the reason it gave. Exit code 1 when any
# bench failed its checks.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: run-all.sh BIN OUT [BENCH...]" >&2; exit 2; }
BIN=$1 OUT=$2
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
WINE_RUN=$HERE/../scripts/wine-run.sh
mkdir -p "$OUT"

# One line per bench: name | command (after BIN) | baseline | the label of
# its ratio lines (an extended regular expression; every matching line is one
# row, its ratio the first "N.NNx" on it, else the first number after "ratio").
BENCHES=(
  "vk_native_compose_bench|vk_native_compose_bench.exe 120|minimal passes|/ minimal passes:"
  "compose_bench_d3d11|compose_bench_d3d11.exe 120|minimal passes|/ minimal passes:"
  "compose_bench_d3d12|compose_bench_d3d12.exe 120|minimal passes|whole frame / minimal passes:"
  "compose_bench_gl|compose_bench_gl.exe 60|minimal passes|/ minimal: "
  "ipc_call_bench|ipc_call_bench.exe|bare pipe echo|generated call .* ratio"
  "xr_call_bench|xr_call_bench.exe 240|xrGetInstanceProperties (Vulkan, D3D11 with fills; the same without)|/ properties"
  "frame_loop_bench|@frame_loop_bench.sh|in process|^ratio (vulkan|d3d11|d3d12|opengl)"
  "transport_ring_bench|transport_ring_bench.exe|same-process CopyResource|ring / copy:"
  "client_release_bench|client_release_bench.exe|bare same-device copy|^ratio "
  "service_commit_bench|service_commit_bench.exe|4-byte round trip|commit .* ratio"
  "service_pipeline_bench|service_pipeline_bench.exe 30|bare copy + present; copy pass (GPU alone)|ratio [0-9.]+x"
  "service_fuzz_bench|service_fuzz_bench.exe 20000|-|messages/s"
  "service_road_bench|@service_road_bench.sh|in process|^ratio (d3d11|vulkan)"
)

want() {
  [ ${#SELECTED[@]} = 0 ] && return 0
  local s
  for s in "${SELECTED[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}
SELECTED=("$@")

table=$OUT/table.md
{
  echo "| bench | measured | baseline | ratio | checks passed |"
  echo "|---|---|---|---|---|"
} >"$table"
fail=0
for entry in "${BENCHES[@]}"; do
  IFS='|' read -r name cmd baseline pattern <<<"$entry"
  want "$name" || continue
  out=$OUT/$name.out
  echo "[run-all] $name" >&2
  # shellcheck disable=SC2086
  case "$cmd" in
    @*) "$HERE/${cmd#@}" "$BIN" "$OUT/$name" >"$out" 2>&1 ;;
    *) (cd "$BIN" && "$WINE_RUN" ./$cmd) >"$out" 2>&1 ;;
  esac
  rc=$?
  checks=yes
  reason=$(grep -m1 -E 'NO RATIO|FAILED' "$out")
  if [ $rc != 0 ] || [ -n "$reason" ]; then
    checks="NO: ${reason:-exit code $rc} (${out##*/})"
    fail=1
  fi
  rows=0
  if [ "$checks" = yes ]; then
    while IFS= read -r line; do
      ratio=$(grep -oE '[0-9]+\.[0-9]+x' <<<"$line" | tr '\n' ' ' | sed 's/ $//')
      [ -n "$ratio" ] || ratio=$(sed -nE 's/.*ratio *([0-9.]+).*/\1x/p' <<<"$line")
      what=$(sed -E 's/[[:space:]]+/ /g; s/^ //; s/ [0-9.]+x.*//; s/ [0-9][0-9.]* .*//; s/:$//' <<<"$line" | cut -c1-70)
      echo "| $name | $what | $baseline | ${ratio:--} | yes |" >>"$table"
      rows=$((rows + 1))
    done < <(grep -vE '^ *(WARN|INFO|ERROR|DEBUG|TRACE) \[' "$out" | grep -E -- "$pattern")
  fi
  [ $rows -gt 0 ] || echo "| $name | - | $baseline | - | ${checks/yes/yes (no ratio line found)} |" >>"$table"
done
cat "$table"
exit $fail
