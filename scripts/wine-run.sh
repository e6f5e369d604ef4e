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
# With HVN_VK_VALIDATION set (scripts/vk-validation.sh) a program that can
# load Vulkan runs under the Khronos validation layer: its standard output
# also goes to a file (still streamed), and both files are scanned when it
# ends; the run fails on a validation error even when the program passed. A
# program that cannot load Vulkan runs without the layer, with one line
# saying so.
HVN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# Before the cost launcher takes the test's name away: the test's record of
# what was validated.
. "$HVN_ROOT/scripts/vk-validation.sh"
# Under ctest (HVN_CTEST_NAME and HVN_TEST_COST_DIR, set per test by
# cmake/HalvornTesting.cmake) the program's wall and CPU time, with every
# process it starts, goes to the test's line in the cost table: this script
# runs again under scripts/test-cost-launch.py, without the two variables.
if [ -n "${HVN_CTEST_NAME:-}" ] && [ -n "${HVN_TEST_COST_DIR:-}" ]; then
  record="$HVN_TEST_COST_DIR/$HVN_CTEST_NAME"
  unset HVN_CTEST_NAME HVN_TEST_COST_DIR
  exec python3 "$HVN_ROOT/scripts/test-cost-launch.py" "$record" "$0" "$@"
fi
# A test that owns the screen (HVN_TEST_DESKTOP=1, set by
# cmake/HalvornTesting.cmake) runs on the desktop ctest gave it (the resource
# "desktops", started by scripts/in-chroot/test.sh), every process it starts
# with it; run by a ctest without those desktops, it takes its turn on the
# run's own desktop instead. scripts/test-desktop.sh chooses (the script
# tests that start Wine themselves run through it too) and runs this script
# again there.
if [ "${HVN_TEST_DESKTOP:-}" = 1 ]; then
  exec "$HVN_ROOT/scripts/test-desktop.sh" "$0" "$@"
fi
err=$(mktemp) || exit 1
out=
show_err() {
  cat "$err" >&2
  rm -f "$err"
}
label=$(basename "$1" .exe)
if vk_validation_on; then
  if vk_validation_reaches_vulkan "$1"; then
    vk_validation_env
    out=$(mktemp) || exit 1
  else
    echo "validation: $label loads no Vulkan, nothing was validated"
    vk_validation_note "$label" no-vulkan
  fi
fi
trap 'kill "$pid" 2>/dev/null; show_err; [ -z "$out" ] || rm -f "$out"; exit 143' TERM INT HUP
if [ -z "$out" ]; then
  wine "$@" 2>"$err" &
  pid=$!
  wait "$pid"
  rc=$?
  show_err
  exit $rc
fi
wine "$@" >"$out" 2>"$err" &
pid=$!
tail -s 0.2 -n +1 -f --pid="$pid" "$out" &
tailer=$!
wait "$pid"
rc=$?
wait "$tailer" 2>/dev/null
# A process that made no Vulkan instance says so and passes; the harness's
# probe must load the layer.
layer=optional
[ "$HVN_VK_VALIDATION" != required ] || layer=required
vk_validation_scan --layer "$layer" --label "$label" "$out" "$err"
scan=$?
show_err
rm -f "$out"
if [ "$rc" = 0 ] && [ "$scan" != 0 ]; then
  echo "validation: FAILED (the program itself passed)"
  rc=1
fi
exit $rc
