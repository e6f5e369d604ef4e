#!/bin/bash
# Runs every benchmark of bench/ once and prints one table: bench, what it
# measured, its baseline, the ratio (product / baseline, side by side in the
# same run) and whether its checks passed.
#   run-all.sh BIN OUT [BENCH...]
#     BIN    the build's bin folder
#     OUT    folder for every bench's output (OUT/<bench>.out) and the table
#            (OUT/table.md, the form docs/performance.md shows)
#     BENCH  only these (the names `bench_table.py list` prints); all when
#            left out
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

# The benches and the table made of their outputs: bench/bench_table.py
# (one row per figure line, tested on the outputs of a real run).
TABLE=$HERE/bench_table.py
mapfile -t BENCHES < <(python3 "$TABLE" list)

want() {
  [ ${#SELECTED[@]} = 0 ] && return 0
  local s
  for s in "${SELECTED[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}
SELECTED=("$@")

ran=()
for entry in "${BENCHES[@]}"; do
  IFS='|' read -r name cmd <<<"$entry"
  want "$name" || continue
  out=$OUT/$name.out
  echo "[run-all] $name" >&2
  # shellcheck disable=SC2086
  case "$cmd" in
    @*) "$HERE/${cmd#@}" "$BIN" "$OUT/$name" >"$out" 2>&1 ;;
    *) (cd "$BIN" && "$WINE_RUN" ./$cmd) >"$out" 2>&1 ;;
  esac
  echo $? >"$OUT/$name.rc"
  ran+=("$name")
done
python3 "$TABLE" table "$OUT" "${ran[@]}" || exit 2
# A bench that failed its checks has a row saying so.
if grep -q '| NO: ' "$OUT/table.md"; then exit 1; fi
exit 0
