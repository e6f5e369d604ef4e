#!/bin/sh
# test-desktop.sh CMD [ARG...]: runs CMD on the test desktop ctest gave the
# test, for every test that owns the screen (HVN_TEST_DESKTOP=1, set by
# cmake/HalvornTesting.cmake): scripts/wine-run.sh for the test programs,
# and the COMMAND of the script tests that start Wine themselves.
#
# ctest names the desktop in CTEST_RESOURCE_GROUP_0_DESKTOPS ("id:N,slots:1",
# the resource "desktops" of scripts/in-chroot/test.sh); the harness exported
# HVN_DESKTOP_<N>="DISPLAY PREFIX" for each. The test gets that display and
# prefix, and every process it starts with them. The prefix alone picks the
# wineserver: Wine finds the running server of a prefix by the prefix's
# folder, and the desktop's own was started on its copy (wine_env_desktops).
# WINESERVER names the server program, not a running server, and stays as
# it is.
#
# The value comes from outside: only "id:" and digits name a desktop, so no
# value reaches another variable or a path. A test without a desktop (a
# ctest run without the desktops, a value that names none, or a desktop
# whose X server has ended) takes its turn on the run's own desktop
# instead: held by flock itself (-o), not by what the command leaves
# running, at most 900 s.
#
# HVN_TEST_DESKTOP is "given" or "turn" afterwards, so a command that runs
# this script again (wine-run.sh through it) does not move or wait twice.
if [ $# = 0 ]; then
  echo "usage: test-desktop.sh CMD [ARG...]" >&2
  exit 2
fi
[ "${HVN_TEST_DESKTOP:-}" = 1 ] || exec "$@"

given=${CTEST_RESOURCE_GROUP_0_DESKTOPS:-}
desktop=
case "$given" in
  id:*)
    id=${given#id:}
    id=${id%%,*}
    case "$id" in
      '' | *[!0-9]*) ;;
      *) desktop=$(printenv "HVN_DESKTOP_$id")
         xvfb=$(printenv "HVN_DESKTOP_XVFB_$id")
         case "$xvfb" in
           '' | *[!0-9]*) ;;
           *) if [ -n "$desktop" ] && ! kill -0 "$xvfb" 2>/dev/null; then
                echo "[test-desktop] the X server of desktop $id has ended: taking a turn on the run's own" >&2
                desktop=gone
              fi ;;
         esac ;;
    esac
    ;;
esac
case "$desktop" in
  :*' '/*)
    export DISPLAY="${desktop%% *}" WINEPREFIX="${desktop#* }" HVN_TEST_DESKTOP=given
    exec "$@"
    ;;
esac
[ -z "$given" ] || [ "$desktop" = gone ] || echo "[test-desktop] '$given' names no test desktop: taking a turn on the run's own" >&2
export HVN_TEST_DESKTOP=turn
[ -n "${WINEPREFIX:-}" ] || exec "$@"
flock -o -w 900 -E 75 "$WINEPREFIX/.halvorn-desktop-turn" "$@" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid"; exit 143' TERM INT HUP
wait "$pid"
rc=$?
[ "$rc" != 75 ] || echo "[test-desktop] the run's own desktop stayed taken for 900 s" >&2
exit $rc
