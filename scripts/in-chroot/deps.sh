#!/bin/bash
# Builds the dependencies that come from Debian source packages with mingw,
# inside the chroot, into /opt/halvorn-deps/mingw-<stamp> (a cache outside the
# checkout) and prints that folder. The stamp is a hash of the pin list, this
# script and the toolchain file, so a second run rebuilds nothing and checkouts
# of different ages each find their own build. Runs are serialised by a lock.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PINS="$HERE/../deps.pins"
# HALVORN_DEPS_DIR: another folder for the builds (measurements into a
# scratch folder); by default the one every checkout shares.
DEPS=${HALVORN_DEPS_DIR:-/opt/halvorn-deps}
SRCDIR=$DEPS/src
TOOLCHAIN=$HERE/../../cmake/mingw-w64-x86_64.cmake
JOBS=$(nproc)

. "$HERE/deps-checks.sh"
# The stamp covers the toolchain's identity too (compiler and header package
# versions): a different compiler builds afresh.
STAMP=$( { cat "$PINS" "$0" "$TOOLCHAIN" "$HERE/deps-checks.sh" "$DEPS_CHECKS_DIR/sdl2.cmake"; deps_toolchain_id; } \
  | sha256sum | cut -c1-16)
PREFIX=$DEPS/mingw-$STAMP
WORK=$DEPS/work-$STAMP
if [ -f "$PREFIX/.stamp" ]; then echo "$PREFIX"; exit 0; fi
log() { echo "[deps] $*" >&2; }
# CPU time of a shell's finished children, from the file its `times` wrote
# (`times` itself must run in that shell, not in a $(...) subshell).
cpu_of() { awk 'NR == 2 {print $1 " user, " $2 " sys"}' "$1"; }

mkdir -p "$DEPS"
exec 8>"$DEPS/.lock"
flock 8
if [ -f "$PREFIX/.stamp" ]; then echo "$PREFIX"; exit 0; fi

mkdir -p "$SRCDIR"
# Fetch and check every pinned archive.
declare -A ARCHIVE
while read -r pkg ver file sum; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if [ ! -f "$SRCDIR/$file" ] || ! echo "$sum  $SRCDIR/$file" | sha256sum -c --status; then
    log "fetching $pkg $ver"
    # Some packages on this mirror serve only the upstream archive: a missing
    # .dsc or Debian diff is not an error as long as the archive arrives.
    (cd "$SRCDIR" && apt-get -q source --download-only "$pkg=$ver" >/dev/null 2>&1 || true)
    [ -f "$SRCDIR/$file" ] || { log "could not download $file ($pkg $ver)"; exit 1; }
    echo "$sum  $SRCDIR/$file" | sha256sum -c --status || {
      log "checksum mismatch for $file: got $(sha256sum "$SRCDIR/$file" | cut -d' ' -f1)"; exit 1; }
  fi
  ARCHIVE[$pkg]=$SRCDIR/$file
done < "$PINS"

unpack() { # pkg -> prints the unpacked folder
  local dir="$WORK/$1"
  rm -rf "$dir"; mkdir -p "$dir"
  tar -xf "${ARCHIVE[$1]}" -C "$dir" --strip-components=1
  echo "$dir"
}

rm -rf "$PREFIX" "$WORK"
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$PREFIX/bin" "$PREFIX/share" "$WORK"

cmake_build() { # src build [cmake args...]
  local src=$1 build=$2; shift 2
  local t0 t1
  t0=$(date +%s)
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" "$@" >"$build.log" 2>&1 \
    || { tail -30 "$build.log" >&2; exit 1; }
  t1=$(date +%s); times >"$build.cpu"
  cmake --build "$build" -j "$JOBS" ${TARGET:+--target "$TARGET"} >>"$build.log" 2>&1 \
    || { tail -30 "$build.log" >&2; exit 1; }
  log "$(basename "$build"): configure $((t1 - t0)) s (step's CPU so far $(cpu_of "$build.cpu")), compile $(( $(date +%s) - t1 )) s"
}

# Headers as Debian ships them.
cp -a /usr/include/vulkan /usr/include/vk_video "$PREFIX/include/"

build_googletest() {
  log "googletest"
  src=$(unpack googletest)
  cmake_build "$src" "$WORK/googletest-build" -DBUILD_SHARED_LIBS=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  cmake --install "$WORK/googletest-build" >/dev/null
}

build_cjson() {
  log "cjson"
  src=$(unpack cjson)
  # CJSON_HIDE_SYMBOLS: the static library must not make every DLL that links it
  # export cJSON's functions.
  cmake_build "$src" "$WORK/cjson-build" -DCMAKE_C_FLAGS=-DCJSON_HIDE_SYMBOLS -DBUILD_SHARED_LIBS=OFF -DBUILD_SHARED_AND_STATIC_LIBS=OFF \
    -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF -DENABLE_TARGET_EXPORT=ON -DENABLE_CUSTOM_COMPILER_FLAGS=OFF
  cmake --install "$WORK/cjson-build" >/dev/null
}

build_openxr() {
  log "openxr loader"
  src=$(unpack openxr-sdk-source)
  jsrc=$(unpack libjsoncpp)
  rm -rf "$src/src/external/jsoncpp"; mkdir -p "$src/src/external"
  cp -a "$jsrc" "$src/src/external/jsoncpp"
  # Applications look for openxr_loader.dll, and the import library must name it
  # so (mingw would call it libopenxr_loader.dll).
  echo 'set_target_properties(openxr_loader PROPERTIES PREFIX "")' >> "$src/src/loader/CMakeLists.txt"
  # One unity build of the loader's sources: its compile takes about half the
  # CPU time (most of a source's time is parsing the same standard headers),
  # with the same exports and imports.
  TARGET=openxr_loader cmake_build "$src" "$WORK/openxr-build" -DCMAKE_UNITY_BUILD=ON -DBUILD_TESTS=OFF -DBUILD_API_LAYERS=OFF \
    -DDYNAMIC_LOADER=ON -DBUILD_CONFORMANCE_TESTS=OFF -DBUILD_ALL_EXTENSIONS=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3
  cp "$WORK/openxr-build/src/loader/openxr_loader.dll" "$PREFIX/bin/openxr_loader.dll"
  cp "$WORK/openxr-build/src/loader/"*openxr_loader.dll.a "$PREFIX/lib/libopenxr_loader.dll.a"
  mkdir -p "$PREFIX/include/openxr" "$PREFIX/share/openxr"
  cp "$src"/include/openxr/*.h "$PREFIX/include/openxr/"
  cp "$WORK"/openxr-build/include/openxr/*.h "$PREFIX/include/openxr/" 2>/dev/null || true
  cp "$src/specification/registry/xr.xml" "$PREFIX/share/openxr/xr.xml"
  [ -f "$PREFIX/bin/openxr_loader.dll" ] || { log "openxr_loader.dll was not built"; exit 1; }
}

copy_nanopb() {
  log "nanopb"
  # The runtime is three C files that the metrics code compiles itself; the
  # generator (Python, with protoc) turns our .proto into C at build time.
  src=$(unpack nanopb)
  mkdir -p "$PREFIX/share/nanopb"
  cp "$src"/pb.h "$src"/pb_common.[ch] "$src"/pb_encode.[ch] "$src"/pb_decode.[ch] "$PREFIX/share/nanopb/"
  cp -a "$src/generator" "$PREFIX/share/nanopb/generator"
}

# A normal mingw SDL2 (headers, import library, SDL2.dll). Left out: audio,
# SDL's 2D renderer, power and sensors, which nothing of ours uses (the debug
# GUI draws with OpenGL; the simulated devices need keyboard, mouse and game
# controllers), and the HIDAPI joystick drivers (game controllers reach SDL
# through XInput, DirectInput and Windows.Gaming.Input; the HIDAPI functions
# themselves stay). SDL2.exports lists the DLL's functions for the build's
# run-time binding (cmake/HalvornSdl2Imgui.cmake).
SDL2_OPTIONS=(-DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF
  -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON -DSDL_CCACHE=OFF
  -DSDL_AUDIO=OFF -DSDL_RENDER=OFF -DSDL_POWER=OFF -DSDL_SENSOR=OFF
  -DSDL_HIDAPI_JOYSTICK=OFF)
build_sdl2() {
  log "SDL2"
  local key checks
  src=$(unpack libsdl2)
  key=$(deps_checks_key sdl2 "$(grep '^libsdl2 ' "$PINS")" "${SDL2_OPTIONS[@]}")
  checks=$(deps_checks_args sdl2 "$key")
  cmake_build "$src" "$WORK/sdl2-build" ${checks:+"$checks"} "${SDL2_OPTIONS[@]}"
  deps_checks_write sdl2 "$key" "$WORK/sdl2-build"
  cmake --install "$WORK/sdl2-build" >/dev/null
  x86_64-w64-mingw32-objdump -p "$PREFIX/bin/SDL2.dll" \
    | sed -n '/Ordinal\/Name Pointer/,/^$/p' | awk '/^\t\[/{print $NF}' > "$PREFIX/lib/SDL2.exports"
  [ -s "$PREFIX/lib/SDL2.exports" ] || { log "no exports found in SDL2.dll"; exit 1; }
}

copy_imgui() {
  log "imgui"
  # Sources only: the build compiles Dear ImGui with its SDL2 and OpenGL3
  # back ends into its own static library.
  src=$(unpack imgui)
  mkdir -p "$PREFIX/share/imgui/backends"
  cp "$src"/imgui*.cpp "$src"/imgui*.h "$src"/imconfig.h "$src"/imstb_*.h "$src"/LICENSE.txt "$PREFIX/share/imgui/"
  cp "$src"/backends/imgui_impl_sdl2.* "$src"/backends/imgui_impl_opengl3* "$PREFIX/share/imgui/backends/"
}

# The builds are independent and each installs files of its own into the
# prefix, so they run at once: one's serial configure step (SDL2's takes
# minutes of single-process checks) overlaps the others' compiles.
pids=()
for step in build_sdl2 build_openxr build_googletest build_cjson copy_nanopb copy_imgui; do
  ( t0=$(date +%s); "$step"; times >"$WORK/$step.cpu"
    log "$step: $(( $(date +%s) - t0 )) s, CPU $(cpu_of "$WORK/$step.cpu")" ) & pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" = 0 ] || { log "a dependency build failed (logs in $WORK)"; exit 1; }

rm -rf "$WORK"
echo "$STAMP" > "$PREFIX/.stamp"
log "done"
echo "$PREFIX"
