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
err=$(mktemp) || exit 1
show_err() {
  cat "$err" >&2
  rm -f "$err"
}
trap 'kill "$pid" 2>/dev/null; show_err; exit 143' TERM INT HUP
wine "$@" 2>"$err" &
pid=$!
wait "$pid"
rc=$?
show_err
exit $rc
