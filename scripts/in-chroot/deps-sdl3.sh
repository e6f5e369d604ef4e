#!/bin/bash
# Builds SDL3 from Debian's source package with mingw, with the game host's
# patch series on its GPU layer (glimvex/sdl_gpu_bridges/sdl3_patches/*.patch, applied in
# name order), into /opt/halvorn-deps/sdl3-<stamp> and prints that folder.
# The same rules as deps.sh: a pinned archive with its checksum, a stamp of
# the pin list, this script, the toolchain file and the patches, and one
# build at a time under a lock. A patch that does not apply stops the build
# and names the patch.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PINS="$HERE/../deps-sdl3.pins"
PATCHES="$HERE/../../glimvex/sdl_gpu_bridges/sdl3_patches"
# HALVORN_DEPS_DIR: another folder for the builds (measurements into a
# scratch folder); by default the one every checkout shares.
DEPS=${HALVORN_DEPS_DIR:-/opt/halvorn-deps}
SRCDIR=$DEPS/src
TOOLCHAIN=$HERE/../../cmake/mingw-w64-x86_64.cmake
JOBS=${HALVORN_JOBS:-2}

. "$HERE/deps-checks.sh"
# The stamp covers the toolchain's identity too (compiler and header package
# versions): a different compiler builds afresh.
STAMP=$( { cat "$PINS" "$0" "$TOOLCHAIN" "$PATCHES"/*.patch "$HERE/deps-checks.sh" "$DEPS_CHECKS_DIR/sdl3.cmake"
  deps_toolchain_id; } | sha256sum | cut -c1-16)
PREFIX=$DEPS/sdl3-$STAMP
WORK=$DEPS/work-sdl3-$STAMP
if [ -f "$PREFIX/.stamp" ]; then echo "$PREFIX"; exit 0; fi
log() { echo "[deps-sdl3] $*" >&2; }
# CPU time of a shell's finished children, from the file its `times` wrote
# (`times` itself must run in that shell, not in a $(...) subshell).
cpu_of() { awk 'NR == 2 {print $1 " user, " $2 " sys"}' "$1"; }

mkdir -p "$DEPS" "$SRCDIR"
exec 8>"$DEPS/.lock-sdl3"
flock 8
if [ -f "$PREFIX/.stamp" ]; then echo "$PREFIX"; exit 0; fi

read -r pkg ver file sum < <(grep -v '^#' "$PINS" | grep -v '^$' | head -1)
if [ ! -f "$SRCDIR/$file" ] || ! echo "$sum  $SRCDIR/$file" | sha256sum -c --status; then
  log "fetching $pkg $ver"
  (cd "$SRCDIR" && apt-get -q source --download-only "$pkg=$ver" >/dev/null 2>&1 || true)
  [ -f "$SRCDIR/$file" ] || { log "could not download $file ($pkg $ver)"; exit 1; }
  echo "$sum  $SRCDIR/$file" | sha256sum -c --status || {
    log "checksum mismatch for $file: got $(sha256sum "$SRCDIR/$file" | cut -d' ' -f1)"; exit 1; }
fi

rm -rf "$PREFIX" "$WORK"
mkdir -p "$WORK/src"
tar -xf "$SRCDIR/$file" -C "$WORK/src" --strip-components=1
for p in "$PATCHES"/*.patch; do
  patch -d "$WORK/src" -p1 --forward --batch --quiet <"$p" >"$WORK/patch.log" 2>&1 || {
    cat "$WORK/patch.log" >&2; log "patch $(basename "$p") does not apply to $pkg $ver"; exit 1; }
done
# Only what the game host links: video (windows) and the GPU API with its
# Vulkan and D3D12 backends, plus the GPU 2D renderer that the preparation
# hooks extend. No audio, camera, sensors, haptics, other renderers, the
# offscreen video driver (the bridges, their tests and the probe open real
# windows) or tests.
# (Input devices stay: SDL 3.2 does not link without its virtual joystick,
# which needs the HIDAPI layer; the HIDAPI joystick drivers go.)
# SDL builds its D3D12 GPU backend only together with its D3D12 renderer,
# whose shaders Debian's source lacks: GLIMVEX_GPU_D3D12 (the first patch)
# builds the backend alone.
SDL3_OPTIONS=(-DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST_LIBRARY=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF
  -DSDL_UNINSTALL=OFF -DSDL_CCACHE=OFF -DSDL_AUDIO=OFF -DSDL_CAMERA=OFF
  -DSDL_POWER=OFF -DSDL_SENSOR=OFF -DSDL_DIALOG=OFF -DSDL_HAPTIC=OFF
  -DSDL_HIDAPI_JOYSTICK=OFF -DSDL_OFFSCREEN=OFF
  -DSDL_RENDER_D3D=OFF -DSDL_RENDER_D3D11=OFF -DSDL_RENDER_D3D12=OFF -DSDL_RENDER_VULKAN=OFF
  -DGLIMVEX_GPU_D3D12=ON
  -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF)
DEPS_CHECKS_EXTRA=$(ls "$PATCHES"/*.patch)
key=$(deps_checks_key sdl3 "$pkg $ver $file $sum" "${SDL3_OPTIONS[@]}")
checks=$(deps_checks_args sdl3 "$key")
log "building $pkg $ver ($(ls "$PATCHES"/*.patch | wc -l) patches)"
start=$(date +%s)
cmake -S "$WORK/src" -B "$WORK/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" ${checks:+"$checks"} "${SDL3_OPTIONS[@]}" \
  >"$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log"; exit 1; }
configured=$(date +%s); times >"$WORK/cpu-configure"
cmake --build "$WORK/build" -j "$JOBS" >>"$WORK/build.log" 2>&1 || { grep -m20 -B2 -A6 "error" "$WORK/build.log" >&2; exit 1; }
deps_checks_write sdl3 "$key" "$WORK/build"
cmake --install "$WORK/build" >/dev/null
[ -f "$PREFIX/bin/SDL3.dll" ] || { log "SDL3.dll was not built"; exit 1; }
times >"$WORK/cpu"
log "built in $(( $(date +%s) - start )) s (configure $((configured - start)) s, CPU $(cpu_of "$WORK/cpu-configure")), CPU $(cpu_of "$WORK/cpu")"
rm -rf "$WORK"
echo "$STAMP" > "$PREFIX/.stamp"
log "done"
echo "$PREFIX"
