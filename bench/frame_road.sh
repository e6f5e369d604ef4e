# Sourced by the benches that run applications through halvorn-service
# (service_road_bench.sh, frame_loop_bench.sh): every frame an application
# submitted followed by its id, from the client library's "[ROAD]
# site=client_frames" line (its stderr with HVN_FRAME_WITNESS=1) to the
# service's "[ROAD] site=service_frames" line of that client.
# A key's value in a "[ROAD] site=S ... key=value" line.
road_field() { echo "$1" | tr -d '\r' | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1; }
# Every submitted frame followed by its id through the service: the client
# library's totals (APPLOG) against the service's (SVCLOG). Prints "ok" and
# the service's counts, or why not. LAYERED, when given, is how many of the
# submitted frames carried a layer (the rest, empty, write no picture);
# otherwise every one did.
#   frame_road APPLOG SVCLOG [LAYERED]
frame_road() {
  local cl sv
  cl=$(grep -h '\[ROAD\] site=client_frames ' "$1" 2>/dev/null | tail -1)
  [ -n "$cl" ] || { echo "the client library reported no frames"; return; }
  sv=$(grep -h "\\[ROAD\\] site=service_frames client=$(road_field "$cl" client) " "$2" 2>/dev/null | tail -1)
  [ -n "$sv" ] || { echo "the service reported no frames"; return; }
  local sub last committed refused pictures superseded woven presented lc lw lp
  sub=$(road_field "$cl" submitted) last=$(road_field "$cl" last_id)
  committed=$(road_field "$sv" committed) refused=$(road_field "$sv" refused)
  pictures=$(road_field "$sv" pictures) superseded=$(road_field "$sv" superseded)
  woven=$(road_field "$sv" woven) presented=$(road_field "$sv" presented)
  lc=$(road_field "$sv" last_committed) lw=$(road_field "$sv" last_woven) lp=$(road_field "$sv" last_presented)
  if [ "$sub" != "$committed" ]; then echo "the client submitted $sub frames, the service took $committed"
  elif [ "$refused" != 0 ]; then echo "the service refused $refused frame ids"
  elif [ "$lc" != "$last" ]; then echo "the client's last frame id is $last, the service's $lc"
  elif [ "$pictures" != "${3:-$committed}" ]; then echo "$committed frames committed (${3:-$committed} with a layer), $pictures wrote the atlas"
  else
    # The last picture may still wait for its weave when the session ends.
    local pending=0
    [ "$lw" = "$lc" ] || pending=1
    if [ $((woven + superseded + pending)) != "$pictures" ]; then
      echo "$pictures pictures: $woven woven + $superseded overwritten unwoven + $pending waiting do not add up"
    else echo "ok $sub $woven $superseded $presented $lc $lw $lp"; fi
  fi
}
