# Sourced by the end-to-end scripts that run programs through the real
# halvorn-service: the runtime and the simulated display registered in the
# prefix, the service started from the build's bin folder, waited for on its
# pipe, stopped by its process id and its log saved. Each script keeps its own
# programs and checks.
#
# Before sourcing, set BIN (the build's bin folder) and SERVICE_TAG (the tag
# of the script's lines, e.g. workspace). Defines:
#   say TEXT...               a line "[SERVICE_TAG] TEXT" on stderr
#   service_register          the runtime and the simulated display; non-zero
#                             (with a line) when either cannot be registered.
#                             Sets LOCAL_DIR (the prefix's Halvorn folder of
#                             logs and captures).
#   service_cleanup           service_stop, the simulated display removed
#                             again (for the script's exit trap)
#   service_start [ARGS...]   refuses (non-zero) when a service already owns
#                             the pipe; else starts halvorn-service ARGS with
#                             HVN_HEALTH_MS=0 and waits at most 30 s for its
#                             pipe (non-zero when it does not appear). Sets
#                             svc (the Unix process id).
#                             Its output goes to SERVICE_OUTPUT when set
#                             (the validation scan reads it), else nowhere.
#   service_stop              SIGTERM, at most 10 s, then SIGKILL; no-op when
#                             no service was started
#   service_save_log DEST     copies the newest service log written since
#                             service_start to DEST; non-zero when none
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver).

say() { echo "[$SERVICE_TAG] $*" >&2; }

service_register() {
  wine reg add 'HKLM\Software\Khronos\OpenXR\1' /v ActiveRuntime /t REG_SZ \
    /d "$(winepath -w "$BIN/Halvorn_win64.json")" /f >/dev/null 2>&1 || {
    say "FAILED: cannot register the runtime"; return 1; }
  wine "$BIN/hvn_register_dp.exe" sim-display "$(winepath -w "$BIN/Halvorn-DorEvodova.dll")" \
    "Halvorn Sim Display" Halvorn 900 >&2 || { say "FAILED: cannot register the simulated display"; return 1; }
  LOCAL_DIR=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")/Halvorn
}

svc=
SERVICE_START_MARK=
LOCAL_DIR=
service_start() {
  if wine "$BIN/hvn_wait_service_pipe.exe" 0 >/dev/null 2>&1; then
    say "FAILED: a service already owns the pipe"
    return 1
  fi
  SERVICE_START_MARK=$(mktemp)
  say "starting halvorn-service${*:+ $*}"
  HVN_HEALTH_MS=0 wine "$BIN/halvorn-service.exe" "$@" >"${SERVICE_OUTPUT:-/dev/null}" 2>&1 &
  svc=$!
  local winpid
  if ! winpid=$(wine "$BIN/hvn_wait_service_pipe.exe" 30000 | tr -d '\r'); then
    say "FAILED: the service's pipe did not appear within 30 s"
    return 1
  fi
  say "the service listens (Windows pid $winpid, Unix pid $svc)"
}

service_stop() {
  [ -n "$svc" ] || return 0
  if kill -0 "$svc" 2>/dev/null; then
    kill -TERM "$svc" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$svc" 2>/dev/null; then
      say "the service did not end within 10 s of SIGTERM; killing it"
      kill -KILL "$svc" 2>/dev/null
    fi
  fi
  wait "$svc" 2>/dev/null
  svc=
}

service_save_log() {
  [ -n "$SERVICE_START_MARK" ] || return 1
  local newest
  newest=$(find "$LOCAL_DIR" -maxdepth 1 -name 'Halvorn_halvorn-service.exe.*.log' -newer "$SERVICE_START_MARK" \
    2>/dev/null | xargs -r ls -t | head -1)
  rm -f "$SERVICE_START_MARK"
  SERVICE_START_MARK=
  [ -n "$newest" ] || return 1
  cp "$newest" "$1" && say "saved $1"
}

service_cleanup() {
  service_stop
  [ -z "$SERVICE_START_MARK" ] || rm -f "$SERVICE_START_MARK"
  wine "$BIN/hvn_register_dp.exe" --remove sim-display >/dev/null 2>&1
}
