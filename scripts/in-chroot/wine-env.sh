# Sourced: prepares the test Wine prefix (once) and starts an Xvfb display
# and a persistent wineserver for this run; both are stopped on exit.
# Each checkout gets its own prefix by default, so runs of two checkouts at
# once never share a wineserver or registry state.
WINEPREFIX=${HALVORN_WINEPREFIX:-/root/halvorn-wine-$(printf '%s' "${SRC:-$PWD}" | sha256sum | cut -c1-12)}
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
# No Mono/Gecko installers and no menu entries in the test prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Sourced again after wine_env_start (a bench recipe after configure.sh), it
# keeps the running Xvfb and wineserver, so the exit trap still stops them.
HVN_XVFB_PID=${HVN_XVFB_PID:-}
HVN_WINESERVER_PID=${HVN_WINESERVER_PID:-}

wine_env_stop() {
  set +e
  wine_env_desktops_stop
  if [ -n "$HVN_WINESERVER_PID" ]; then
    # Ends every process of this prefix's session (services included), then
    # the server we started.
    wineserver -k 2>/dev/null
    kill "$HVN_WINESERVER_PID" 2>/dev/null
    wait "$HVN_WINESERVER_PID" 2>/dev/null
  fi
  if [ -n "$HVN_XVFB_PID" ]; then
    kill "$HVN_XVFB_PID" 2>/dev/null
    wait "$HVN_XVFB_PID" 2>/dev/null
  fi
  HVN_WINESERVER_PID=""; HVN_XVFB_PID=""
}

# Starts an Xvfb of this shell's own: sets HVN_NEW_XVFB_PID and
# HVN_NEW_DISPLAY, or returns 1. Its output goes to a log of its own in
# HVN_XVFB_LOGS (default BUILD/xvfb, else a folder under /tmp) and a crash
# leaves its core there, so an X server that ends during a run can be told
# from the tests it takes with it (wine_env_xvfb_report).
HVN_XVFB_LOGS=${HVN_XVFB_LOGS:-}
HVN_XVFB_LIST=${HVN_XVFB_LIST:-}
wine_env_xvfb() {
  local fdfile log
  if [ -z "$HVN_XVFB_LOGS" ]; then
    if [ -n "${BUILD:-}" ]; then HVN_XVFB_LOGS=$BUILD/xvfb; else HVN_XVFB_LOGS=$(mktemp -d); fi
  fi
  mkdir -p "$HVN_XVFB_LOGS"
  fdfile=$(mktemp)
  log=$(mktemp "$HVN_XVFB_LOGS/xvfb.XXXXXX.log")
  ( ulimit -c unlimited 2>/dev/null || true
    cd "$HVN_XVFB_LOGS" &&
    exec Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp 9>"$fdfile" >"$log" 2>&1 ) &
  HVN_NEW_XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  if [ ! -s "$fdfile" ]; then
    rm -f "$fdfile"
    kill "$HVN_NEW_XVFB_PID" 2>/dev/null
    return 1
  fi
  HVN_NEW_DISPLAY=":$(head -1 "$fdfile")"
  rm -f "$fdfile"
  HVN_XVFB_LIST="$HVN_XVFB_LIST $HVN_NEW_XVFB_PID:${HVN_NEW_DISPLAY#:}:$log"
}

# Names every X server of this run that is no longer running, with the end
# of its log; returns 1 if there was one.
wine_env_xvfb_report() {
  local entry pid display log rc=0
  for entry in $HVN_XVFB_LIST; do
    pid=${entry%%:*}; log=${entry##*:}; display=${entry#*:}; display=${display%%:*}
    kill -0 "$pid" 2>/dev/null && continue
    echo "[wine-env] the X server of display :$display (pid $pid) ended during the run; its log $log ends:" >&2
    tail -n 25 "$log" >&2 2>/dev/null || true
    rc=1
  done
  return $rc
}

wine_env_start() {
  trap 'rc=$?; wine_env_stop; exit $rc' EXIT
  wine_env_xvfb || { echo "[wine-env] Xvfb did not start" >&2; exit 1; }
  HVN_XVFB_PID=$HVN_NEW_XVFB_PID
  export DISPLAY=$HVN_NEW_DISPLAY

  if [ ! -f "$WINEPREFIX/.halvorn-ready" ]; then
    echo "[wine-env] creating Wine prefix $WINEPREFIX" >&2
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.halvorn-ready"
  fi
  # A crash must end the program at once, not wait in a dialog ("Do you
  # wish to debug it?") that nobody answers: no debugger is named and none
  # is asked for, so the crashed program just ends. (winedbg --auto
  # attached and then hung here.) Applied to older prefixes too.
  if [ ! -f "$WINEPREFIX/.halvorn-crash-auto" ]; then
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d '1' /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.halvorn-crash-auto"
  fi
  # No X input method: with one, every thread's first window opens it and
  # its font set, and libX11's locale and quark state is not safe for
  # threads that make, destroy and end windows at once (tests with many
  # window threads wedged or crashed inside libX11). Typed keys still come
  # through as keys and characters. Applied to older prefixes too.
  if [ ! -f "$WINEPREFIX/.halvorn-no-xim" ]; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v UseXIM /t REG_SZ /d N /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.halvorn-no-xim"
  fi
  # Direct3D 11 and DXGI stay on wined3d's OpenGL renderer (Wine's own
  # default). Its Vulkan renderer avoids a deadlock between a DXGI factory's
  # GL context and a D3D12 swapchain's X11 present thread in one process,
  # but loses what a D3D11 clear wrote at a later copy or read-back, and in
  # a Vulkan program its own instance comes under the validation layer; the
  # test that needs it asks for it alone (WINE_D3D_CONFIG). A prefix an
  # earlier harness set to the Vulkan renderer is put back; the test
  # desktops' copies follow, as this stamp is newer than theirs.
  if [ ! -f "$WINEPREFIX/.halvorn-d3d-default" ]; then
    # (a fresh prefix has no such value: deleting nothing is no failure)
    wine reg delete 'HKCU\Software\Wine\Direct3D' /v renderer /f >/dev/null 2>&1 || true
    wineserver -w
    rm -f "$WINEPREFIX/.halvorn-d3d-vulkan"
    touch "$WINEPREFIX/.halvorn-d3d-default"
  fi
  wineserver -f -p &
  HVN_WINESERVER_PID=$!
  # Wait until the server answers, so tests start warm.
  wine cmd /c exit >/dev/null 2>&1 || true
  wine_env_hold_desktop
}

# The session's desktop process, started here and kept for the run (see
# desktop-holder.c): started by a test instead, it would be ended with that
# test when the test times out, and every later process that hides a
# fullscreen window would die of an X error.
wine_env_hold_desktop() {
  local here holder
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  holder="$WINEPREFIX/halvorn-desktop-holder.exe"
  if [ ! -f "$holder" ] || [ "$here/desktop-holder.c" -nt "$holder" ]; then
    x86_64-w64-mingw32-gcc -O1 -mwindows -o "$holder" "$here/desktop-holder.c" ||
      { echo "[wine-env] cannot build the desktop holder" >&2; return 0; }
  fi
  local ready
  ready=$(mktemp -u)
  wine "$holder" "$(winepath -w "$ready" 2>/dev/null)" >/dev/null 2>&1 &
  # Bounded: the desktop is there once the holder has made its window.
  for _ in $(seq 200); do
    [ -e "$ready" ] && { rm -f "$ready"; return 0; }
    sleep 0.1
  done
  echo "[wine-env] the desktop holder did not start" >&2
}

# Test desktops: tests that own the screen (windows, focus, the foreground,
# presents read back from the screen) cannot share one session with each
# other. Instead of running them one after another, the test run starts
# COUNT desktops of their own, each an Xvfb, a copy of the test prefix and
# that copy's wineserver and desktop holder, so that nothing of one (windows,
# focus, registry, named objects) reaches another. ctest hands them out as
# the resource "desktops" (SPEC, a resource specification file), one test at
# a time each; scripts/test-desktop.sh moves a test onto the one it was
# given (HVN_DESKTOP_<id>="DISPLAY PREFIX"; the prefix picks its server).
HVN_DESKTOP_PIDS=${HVN_DESKTOP_PIDS:-}
HVN_DESKTOP_PREFIXES=${HVN_DESKTOP_PREFIXES:-}

wine_env_desktops() {
  local count=$1 spec=$2 i ids=""
  for i in $(seq 1 "$count"); do
    wine_env_desktop_start "$i" || return 1
    ids="$ids${ids:+,}{\"id\":\"$i\",\"slots\":1}"
  done
  printf '{"version":{"major":1,"minor":0},"local":[{"desktops":[%s]}]}\n' "$ids" >"$spec"
}

wine_env_desktop_start() {
  local i=$1 prefix="$WINEPREFIX-desktop$1" stamp newest
  local home_prefix=$WINEPREFIX home_display=$DISPLAY
  # A copy of the test prefix, made again when the prefix's set-up changed
  # (its stamps are newer than the copy).
  stamp="$prefix/.halvorn-desktop-copy"
  newest=$(ls -t "$home_prefix"/.halvorn-* 2>/dev/null | head -1)
  if [ ! -f "$stamp" ] || { [ -n "$newest" ] && [ "$newest" -nt "$stamp" ]; }; then
    rm -rf "$prefix" "$prefix.making"
    cp -a "$home_prefix" "$prefix.making" || return 1
    rm -f "$prefix.making"/.halvorn-desktop-copy
    mv "$prefix.making" "$prefix"
    touch "$stamp"
  fi
  wine_env_xvfb || { echo "[wine-env] Xvfb of desktop $i did not start" >&2; return 1; }
  HVN_DESKTOP_PIDS="$HVN_DESKTOP_PIDS $HVN_NEW_XVFB_PID"
  local HVN_DESKTOP_XVFB_PID=$HVN_NEW_XVFB_PID
  HVN_DESKTOP_PREFIXES="$HVN_DESKTOP_PREFIXES $prefix"
  WINEPREFIX=$prefix DISPLAY=$HVN_NEW_DISPLAY
  wineserver -f -p &
  HVN_DESKTOP_PIDS="$HVN_DESKTOP_PIDS $!"
  wine cmd /c exit >/dev/null 2>&1 || true
  wine_env_hold_desktop
  export "HVN_DESKTOP_$i=$DISPLAY $prefix"
  # Its X server's pid, so a test given this desktop can tell that the
  # server has gone (scripts/test-desktop.sh).
  export "HVN_DESKTOP_XVFB_$i=${HVN_DESKTOP_XVFB_PID}"
  WINEPREFIX=$home_prefix DISPLAY=$home_display
}

wine_env_desktops_stop() {
  local prefix pid
  for prefix in $HVN_DESKTOP_PREFIXES; do
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
  done
  for pid in $HVN_DESKTOP_PIDS; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  HVN_DESKTOP_PIDS=""; HVN_DESKTOP_PREFIXES=""
}
