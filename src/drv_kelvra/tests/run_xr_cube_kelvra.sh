#!/bin/bash
# Runs hvn_xr_cube on the runtime with the tracked-display plug-in
# (Halvorn-KelvraPQ) as the only display processor, woven by the Parallume
# stand-in's weaver of the application's graphics API, and checks the woven
# picture: the main job's tracked-display runs and their ctests.
#   run_xr_cube_kelvra.sh BIN OUT FRAMES [API]
#     BIN     the build's bin folder (runtime, plug-in, application, helpers,
#             and the stand-ins in parallume_standin/)
#     OUT     folder for woven_kelvra_<name>.png, hvn_xr_cube_kelvra_<name>.txt
#             and hvn_xr_cube_kelvra_<name>.log (<name>: vk, d3d11, d3d12,
#             opengl)
#     FRAMES  frames the application submits
#     API     d3d11 (default), d3d12, opengl or vulkan
# The PQ interface follows HVN_KELVRA_PQ_API as set by the caller (v2 when
# unset). The stand-in service runs for the length of the run and the
# stand-in is registered in the prefix (install) and removed at the end;
# HVN_PLUGIN_EXCLUSIVE keeps the simulated display out of the choice and
# HVN_WEAVE_ON_SCANOUT=0 makes the compositor weave into its own window.
# The stand-in weaver takes even output columns from the left view and odd
# ones from the right view, so the picture must pass the interlaced check.
# Needs the Wine environment of the harness (WINEPREFIX, DISPLAY, a running
# wineserver). Exits non-zero when the application fails or the picture is
# missing or wrong, after saving whatever there is.
set -uo pipefail
[ $# = 3 ] || [ $# = 4 ] || { echo "usage: run_xr_cube_kelvra.sh BIN OUT FRAMES [API]" >&2; exit 2; }
BIN=$1 OUT=$2 FRAMES=$3 API=${4:-d3d11}
# NAME: the outputs' name; FROM: run_xr_cube.sh's suffix; MADE: the line of
# the processor the plug-in made.
case "$API" in
  d3d11) NAME=d3d11 FROM=_d3d11 MADE="Created Kelvra PQ D3D11 display processor" ;;
  d3d12) NAME=d3d12 FROM=_d3d12 MADE="Created Kelvra PQ D3D12 display processor" ;;
  opengl) NAME=opengl FROM=_opengl MADE="Created Kelvra PQ GL display processor" ;;
  vulkan) NAME=vk FROM= MADE="Created Kelvra PQ display processor (factory" ;;
  *) echo "run_xr_cube_kelvra: API must be d3d11, d3d12, opengl or vulkan" >&2; exit 2 ;;
esac
HERE=$(cd "$(dirname "$0")" && pwd)
XR_CUBE=$(cd "$HERE/../../../tests/apps/xr_cube" && pwd)
STANDIN=$BIN/parallume_standin
[ -f "$STANDIN/hvn_pq_standin.exe" ] || { echo "run_xr_cube_kelvra: no stand-in in $STANDIN" >&2; exit 2; }
mkdir -p "$OUT"
WORK=$(mktemp -d) || exit 1
rm -f "$OUT/woven_kelvra_$NAME.png" "$OUT/hvn_xr_cube_kelvra_$NAME.txt" "$OUT/hvn_xr_cube_kelvra_$NAME.log"

# The service stand-in: fed through a pipe that stays open until the end
# (it quits when its input closes), ready once it says so.
mkfifo "$WORK/service_in"
wine "$STANDIN/hvn_pq_standin.exe" serve --count 1 --lifetime-ms 600000 <"$WORK/service_in" >"$WORK/service_out" 2>&1 &
service=$!
exec 9>"$WORK/service_in"
cleanup() {
  echo quit >&9 2>/dev/null
  exec 9>&-
  for _ in $(seq 50); do kill -0 $service 2>/dev/null || break; sleep 0.1; done
  kill $service 2>/dev/null
  wine "$BIN/hvn_register_dp.exe" --remove kelvra-pq >/dev/null 2>&1
  wine "$STANDIN/hvn_pq_standin.exe" remove >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
ready=no
for _ in $(seq 300); do
  if grep -q '^ready' "$WORK/service_out" 2>/dev/null; then ready=yes; break; fi
  kill -0 $service 2>/dev/null || break
  sleep 0.1
done
[ $ready = yes ] || { echo "run_xr_cube_kelvra: the stand-in service did not come up" >&2; cat "$WORK/service_out" >&2; exit 1; }
wine "$STANDIN/hvn_pq_standin.exe" install "$(winepath -w "$STANDIN")" >&2 || {
  echo "run_xr_cube_kelvra: cannot install the stand-in" >&2; exit 1; }
wine "$BIN/hvn_register_dp.exe" kelvra-pq "$(winepath -w "$BIN/Halvorn-KelvraPQ.dll")" "Halvorn Kelvra PQ" \
  "Kelvra Inc." 100 >&2 || exit 1

export HVN_PLUGIN_EXCLUSIVE=kelvra-pq
export HVN_WEAVE_ON_SCANOUT=0
export HVN_KELVRA_PQ_API=${HVN_KELVRA_PQ_API:-v2}
echo "[xr_cube] tracked display through Halvorn-KelvraPQ (PQ interface $HVN_KELVRA_PQ_API) on the Parallume stand-in" >&2
rc=0
"$XR_CUBE/run_xr_cube.sh" "$BIN" "$WORK/out" "$FRAMES" interlaced "$API" || rc=$?
for f in woven$FROM.png:woven_kelvra_$NAME.png hvn_xr_cube$FROM.txt:hvn_xr_cube_kelvra_$NAME.txt \
         hvn_xr_cube$FROM.log:hvn_xr_cube_kelvra_$NAME.log; do
  [ -f "$WORK/out/${f%%:*}" ] && mv "$WORK/out/${f%%:*}" "$OUT/${f##*:}"
done
[ -f "$OUT/woven_kelvra_$NAME.png" ] && echo "[xr_cube] saved $OUT/woven_kelvra_$NAME.png" >&2
if [ -f "$OUT/hvn_xr_cube_kelvra_$NAME.log" ] && ! grep -qF "$MADE" "$OUT/hvn_xr_cube_kelvra_$NAME.log"; then
  echo "[xr_cube] FAILED: the runtime did not weave through the tracked-display plug-in" >&2
  [ $rc != 0 ] || rc=1
fi
exit $rc
