# Sourced by test.sh and main-job.sh inside the chroot: the build folder, the
# dependency build, the Wine environment and the CMake configure step that
# both share. Sets SRC and BUILD.
#   HALVORN_BUILD        build folder (default: build)
#   HALVORN_BUILD_TYPE   CMake build type (default: Release; the tests and the
#                        main job need no debug information, and leaving it out
#                        shortens a clean build by about a fifth)
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${HALVORN_BUILD:-$SRC/build}
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac
. "$SRC/scripts/phase-times.sh"

# The dependency builds (each prints its prefix) run at once: on a fresh
# machine one's serial configure step overlaps another's compile; once built,
# each returns at once.
#   deps.sh       everything the runtime and its tests link
#   deps-glog.sh  glog, for the Vulkan weaver's shared-memory module only
#   deps-sdl3.sh  SDL3 with the game host's GPU bridges, for glimvex only
hvn_phase_begin
DEPS_OUT=$(mktemp -d)
for d in deps deps-glog deps-sdl3; do
  "$SRC/scripts/in-chroot/$d.sh" >"$DEPS_OUT/$d" & echo $! >"$DEPS_OUT/$d.pid"
done
deps_failed=
for d in deps deps-glog deps-sdl3; do
  wait "$(cat "$DEPS_OUT/$d.pid")" || deps_failed="$deps_failed $d.sh"
done
DEPS_PREFIX=$(cat "$DEPS_OUT/deps")
GLOG_PREFIX=$(cat "$DEPS_OUT/deps-glog")
SDL3_PREFIX=$(cat "$DEPS_OUT/deps-sdl3")
rm -rf "$DEPS_OUT"
if [ -n "$deps_failed" ]; then echo "[deps] failed:$deps_failed" >&2; exit 1; fi
hvn_phase_end dependencies
hvn_phase_begin
# A build folder configured against another dependency build starts afresh.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q "^HVN_DEPS_PREFIX:.*=$DEPS_PREFIX\$" "$BUILD/CMakeCache.txt"; then
  rm -f "$BUILD/CMakeCache.txt"
fi
. "$SRC/scripts/in-chroot/wine-env.sh"
wine_env_start

# ccache (when the chroot has it) keeps compiled objects across build folders
# and checkouts of this machine: paths are hashed relative to the checkout, so
# a second worktree or a clean clone reuses what the first one compiled.
LAUNCHER=()
# The test programs' precompiled framework header (HVN_TEST_PCH) saves about
# a quarter of compiling a test source, but its .gch differs per build folder,
# so ccache serves the sources that use it only to the folder that made it.
# A build folder is therefore configured once, at its first configure: with
# the header when the compiler cache is cold (a fresh machine compiles every
# test source anyway), without it when the cache is warm (test objects then
# come from any checkout's builds). The product's precompiled headers
# (HVN_PCH, cmake/HalvornPch.cmake) and the product's unity builds (HVN_UNITY,
# cmake/HalvornUnity.cmake, whose files name their sources by absolute path)
# follow the same choice.
PCH=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$SRC" CCACHE_NOHASHDIR=1 CCACHE_DIR=${CCACHE_DIR:-/root/.ccache}
  # Without these ccache refuses every source compiled with a precompiled
  # header.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  # A miss compiles once: without depend mode ccache first runs the
  # preprocessor over the source to look it up, which for our sources (the
  # Windows and D3D headers, a precompiled header it cannot use) added about
  # a fifth to a cold build's compile CPU; in depend mode it takes the
  # headers from the compiler's own dependency file (-MD, which every step
  # of ours passes) and still finds what a warm cache holds.
  export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cached=$(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" {print $2}')
    if [ "${cached:-0}" -gt 1000 ]; then PCH=(-DHVN_TEST_PCH=OFF -DHVN_PCH=OFF -DHVN_UNITY=OFF); else PCH=(-DHVN_TEST_PCH=ON -DHVN_PCH=ON -DHVN_UNITY=ON); fi
  fi
fi

cmake -S "$SRC" -B "$BUILD" -G Ninja "${LAUNCHER[@]}" "${PCH[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$SRC/scripts/wine-run.sh" \
  -DCMAKE_BUILD_TYPE="${HALVORN_BUILD_TYPE:-Release}" \
  -DHVN_DEPS_PREFIX="$DEPS_PREFIX" -DHVN_GLOG_PREFIX="$GLOG_PREFIX" -DHVN_SDL3_PREFIX="$SDL3_PREFIX" -DHVN_WERROR=ON >/dev/null

# ctest -j starts the longest tests first once it knows how long each takes
# (Testing/Temporary/CTestCostData.txt, which it keeps up to date itself). A
# fresh build folder knows nothing and starts them in file order, so a long
# test picked up last stretches the run; scripts/ctest-cost.txt carries the
# times of a full run here (seconds; refresh it from a build folder's file
# when tests are added or change a lot) for the first run.
if [ ! -f "$BUILD/Testing/Temporary/CTestCostData.txt" ] && [ -f "$SRC/scripts/ctest-cost.txt" ]; then
  mkdir -p "$BUILD/Testing/Temporary"
  cp "$SRC/scripts/ctest-cost.txt" "$BUILD/Testing/Temporary/CTestCostData.txt"
fi
hvn_phase_end configure
