#!/bin/bash
# Inside the chroot: builds the runtime, the simulated display plug-in and our
# OpenXR application, then runs the application through the real Khronos
# loader with the runtime and the simulated display registered in the main
# job's Wine prefix, with Vulkan, with D3D11, with D3D12 and with OpenGL, and
# saves what it printed, the atlas (Vulkan) and the woven outputs (woven.png,
# woven_d3d11.png, woven_d3d12.png, woven_opengl.png) in out/
# (tests/apps/xr_cube/run_xr_cube.sh does each run). A further D3D11 run
# weaves through the tracked-display plug-in on the Parallume stand-in and
# saves out/woven_kelvra_d3d11.png, a Vulkan run out/woven_kelvra_vk.png, a
# D3D12 run out/woven_kelvra_d3d12.png and an OpenGL run
# out/woven_kelvra_opengl.png (src/drv_kelvra/tests/run_xr_cube_kelvra.sh).
# A last run takes the D3D11 application through halvorn-service, which the
# job starts and stops itself; the service's default present pipeline weaves
# the window it hosts for the application: out/woven_service.png,
# out/hvn_xr_cube_service.txt
# and both logs (tests/apps/xr_cube/run_xr_cube_service.sh); the D3D11 frame
# rates in process and through the service are printed side by side. That
# run's application asks for its projection atlas with xrCaptureAtlasHVN
# (--capture-atlas); the job copies it from the service's captures folder to
# out/atlas_service.png, checks it like atlas.png and compares the two: the
# cube must sit in the same place of each view (both runs with --still).
# Then the Vulkan application through the service: out/woven_service_vk.png
# with its text and logs (suffix _vk).
# The Vulkan runs (in process, tracked display, through the service) run
# under the Khronos validation layer and print "validation: N errors".
#   main-job.sh [--frames N] [--output MODE]
#     --frames N      frames the application submits (default 300)
#     --output MODE   the simulated display's output mode (SIM_DISPLAY_OUTPUT:
#                     anaglyph (default), sbs, squeezed, quad, blend, 2d,
#                     interlaced)
#   HALVORN_OUT          output folder (default: out)
#   HALVORN_WINEPREFIX   Wine prefix (default: one of the main job's own per
#                        checkout)
# Exits non-zero when any run fails or a picture is missing or does not
# show what it must, after saving whatever there is.
set -euo pipefail
FRAMES=300
MODE=anaglyph
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) FRAMES=${2:?--frames needs a number}; shift 2 ;;
    --output) MODE=${2:?--output needs a mode}; shift 2 ;;
    *) echo "usage: main-job.sh [--frames N] [--output MODE]" >&2; exit 2 ;;
  esac
done
case "$FRAMES" in ''|*[!0-9]*|0) echo "main-job: --frames wants a number of 1 or more" >&2; exit 2 ;; esac
SRC_HERE=$(cd "$(dirname "$0")/../.." && pwd)
export HALVORN_WINEPREFIX=${HALVORN_WINEPREFIX:-/root/halvorn-wine-main-$(printf '%s' "$SRC_HERE" | sha256sum | cut -c1-12)}
. "$(dirname "$0")/configure.sh"
OUT=${HALVORN_OUT:-$SRC/out}
case "$OUT" in /*) ;; *) OUT=$SRC/$OUT ;; esac
JOBS=${HALVORN_JOBS:-$(nproc)}
# The pictures show what a user's session does: the weave-on-scanout switch
# stays at its default whatever the caller's environment says (the tracked-display
# runs set their own).
unset HVN_WEAVE_ON_SCANOUT
echo "main-job: HVN_WEAVE_ON_SCANOUT at its default (unset)" >&2

cmake --build "$BUILD" -j "$JOBS" --target HalvornClient Halvorn-DorEvodova hvn_xr_cube hvn_register_dp \
  hvn_capture_window
cmake --build "$BUILD" -j "$JOBS" --target Halvorn-KelvraPQ hvn_pq_standin_all
cmake --build "$BUILD" -j "$JOBS" --target halvorn-service hvn_wait_service_pipe
rc=0
# The Vulkan runs go under the Khronos validation layer (synchronization
# validation on); each prints "validation: N errors" and fails on one
# (scripts/vk-validation.sh). The cube stands still in the two runs whose
# atlases are compared below.
HVN_VK_VALIDATION=1 XR_CUBE_EXTRA_ARGS=--still "$SRC/tests/apps/xr_cube/run_xr_cube.sh" "$BUILD/bin" "$OUT" "$FRAMES" "$MODE" vulkan || rc=$?
"$SRC/tests/apps/xr_cube/run_xr_cube.sh" "$BUILD/bin" "$OUT" "$FRAMES" "$MODE" d3d11 || rc=$?
# The D3D12 application through the D3D12 native compositor: out/woven_d3d12.png.
"$SRC/tests/apps/xr_cube/run_xr_cube.sh" "$BUILD/bin" "$OUT" "$FRAMES" "$MODE" d3d12 || rc=$?
"$SRC/src/drv_kelvra/tests/run_xr_cube_kelvra.sh" "$BUILD/bin" "$OUT" "$FRAMES" || rc=$?
HVN_VK_VALIDATION=1 "$SRC/src/drv_kelvra/tests/run_xr_cube_kelvra.sh" "$BUILD/bin" "$OUT" "$FRAMES" vulkan || rc=$?
"$SRC/src/drv_kelvra/tests/run_xr_cube_kelvra.sh" "$BUILD/bin" "$OUT" "$FRAMES" d3d12 || rc=$?
"$SRC/src/drv_kelvra/tests/run_xr_cube_kelvra.sh" "$BUILD/bin" "$OUT" "$FRAMES" opengl || rc=$?
"$SRC/tests/apps/xr_cube/run_xr_cube.sh" "$BUILD/bin" "$OUT" "$FRAMES" "$MODE" opengl || rc=$?
# The D3D11 application through the service: out/woven_service.png, and its
# atlas as the service captured it: out/atlas_service.png.
SERVICE_ATLAS=hvn_main_job_service
SERVICE_CAPTURES=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')" || true)/Halvorn/captures
rm -f "$SERVICE_CAPTURES/$SERVICE_ATLAS"_atlas_*.png "$OUT/atlas_service.png"
XR_CUBE_EXTRA_ARGS="--still --capture-atlas $SERVICE_ATLAS" \
  "$SRC/tests/apps/xr_cube/run_xr_cube_service.sh" "$BUILD/bin" "$OUT" "$FRAMES" "$MODE" || rc=$?
service_atlas=$(ls -t "$SERVICE_CAPTURES/$SERVICE_ATLAS"_atlas_*.png 2>/dev/null | head -1 || true)
if [ -n "$service_atlas" ]; then
  cp "$service_atlas" "$OUT/atlas_service.png"
  echo "main-job: saved $OUT/atlas_service.png (from the service's $(basename "$service_atlas"))" >&2
  # Both views side by side, in the modes with a 2x1 layout (as atlas.png).
  case "$MODE" in anaglyph|squeezed|squeezed_sbs|blend|interlaced|interlace)
    python3 "$SRC/tests/apps/xr_cube/check_pictures.py" atlas "$OUT/atlas_service.png" || rc=1
    # The same scene as in process: the cube where atlas.png has it in each
    # view, scaled to the tile size (an enlarged or shifted view is refused).
    if [ -f "$OUT/atlas.png" ]; then
      python3 "$SRC/tests/apps/xr_cube/check_pictures.py" same-scene "$OUT/atlas.png" "$OUT/atlas_service.png" || rc=1
    else
      echo "main-job: no atlas.png to compare atlas_service.png with" >&2
      rc=1
    fi ;;
  esac
else
  echo "main-job: no atlas_service.png: the service wrote no $SERVICE_ATLAS""_atlas_*.png" >&2
  rc=1
fi
# The Vulkan application through the service (its frames copied into the
# host-memory rings by the Vulkan client compositor): out/woven_service_vk.png.
HVN_VK_VALIDATION=1 "$SRC/tests/apps/xr_cube/run_xr_cube_service.sh" "$BUILD/bin" "$OUT" "$FRAMES" "$MODE" legacy vulkan || rc=$?
# The two D3D11 runs' frame rates, as each application measured its own.
# (The application's lines end in CR LF under Wine.)
rate() { tr -d '\r' 2>/dev/null <"$1" | sed -n 's/^frames: .*, \([0-9.]*\) frames\/s$/\1/p' | tail -1; }
in_process=$(rate "$OUT/hvn_xr_cube_d3d11.txt")
service=$(rate "$OUT/hvn_xr_cube_service.txt")
echo "main-job: D3D11 frame rate in process ${in_process:-?} frames/s, through the service ${service:-?} frames/s"
exit $rc
