#!/bin/sh
# Test emulator: runs a Windows executable under Wine with the environment
# that the harness prepared (WINEPREFIX, DISPLAY, WINEDEBUG).
#
# Every process Wine starts inherits the Unix standard error of the one that
# started it, Wine's desktop process (explorer.exe) too: the session's first
# window starts it, and it lives as long as the session. Given the harness's
# pipe, it would keep the harness waiting for that pipe's end long after the
# test is done (a timeout after every case passed). So the test's standard
# error goes to a file, copied out when the test ends or is stopped; standard
# output streams as before.
#
# With HVN_VK_VALIDATION set (scripts/vk-validation.sh) the program runs
# under the Khronos validation layer: its standard output also goes to a
# file (still streamed), and both files are scanned when it ends; the run
# fails on a validation error even when the program passed.
HVN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# Under ctest (HVN_CTEST_NAME and HVN_TEST_COST_DIR, set per test by
# cmake/HalvornTesting.cmake) the program's wall and CPU time, with every
# process it starts, goes to the test's line in the cost table: this script
# runs again under scripts/test-cost-launch.py, without the two variables.
if [ -n "${HVN_CTEST_NAME:-}" ] && [ -n "${HVN_TEST_COST_DIR:-}" ]; then
  record="$HVN_TEST_COST_DIR/$HVN_CTEST_NAME"
  unset HVN_CTEST_NAME HVN_TEST_COST_DIR
  exec python3 "$HVN_ROOT/scripts/test-cost-launch.py" "$record" "$0" "$@"
fi
# A test that owns the screen (HVN_TEST_DESKTOP, set by
# cmake/HalvornTesting.cmake) runs on the desktop ctest gave it (the resource
# "desktops", started by scripts/in-chroot/test.sh): that desktop's display
# and prefix, every process it starts with it. Run by a ctest without those
# desktops, it takes its turn on the run's own desktop instead.
turn=
if [ "${HVN_TEST_DESKTOP:-}" = 1 ]; then
  given=${CTEST_RESOURCE_GROUP_0_DESKTOPS:-}
  id=${given#id:}
  id=${id%%,*}
  desktop=
  case "$given" in
    id:*) case "$id" in '' | *[!0-9]*) ;; *) eval "desktop=\${HVN_DESKTOP_$id:-}" ;; esac ;;
  esac
  if [ -n "$desktop" ]; then
    export DISPLAY="${desktop%% *}" WINEPREFIX="${desktop#* }"
  elif [ -n "${WINEPREFIX:-}" ]; then
    # Held by flock itself (-o), not by what the program leaves running.
    turn="flock -o -w 900 -E 75 $WINEPREFIX/.halvorn-desktop-turn"
  fi
fi
. "$HVN_ROOT/scripts/vk-validation.sh"
err=$(mktemp) || exit 1
out=
show_err() {
  cat "$err" >&2
  rm -f "$err"
}
if vk_validation_on; then
  vk_validation_env
  out=$(mktemp) || exit 1
fi
trap 'kill "$pid" 2>/dev/null; show_err; [ -z "$out" ] || rm -f "$out"; exit 143' TERM INT HUP
if [ -z "$out" ]; then
  $turn wine "$@" 2>"$err" &
  pid=$!
  wait "$pid"
  rc=$?
  [ "$rc" != 75 ] || [ -z "$turn" ] || echo "[wine-run] the desktop stayed taken for 900 s" >&2
  show_err
  exit $rc
fi
$turn wine "$@" >"$out" 2>"$err" &
pid=$!
tail -s 0.2 -n +1 -f --pid="$pid" "$out" &
tailer=$!
wait "$pid"
rc=$?
wait "$tailer" 2>/dev/null
vk_validation_scan --label "$(basename "$1" .exe)" "$out" "$err"
scan=$?
show_err
rm -f "$out"
if [ "$rc" = 0 ] && [ "$scan" != 0 ]; then
  echo "validation: FAILED (the program itself passed)"
  rc=1
fi
exit $rc
