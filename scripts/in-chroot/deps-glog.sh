#!/bin/bash
# Builds glog from Debian's source package with mingw, as a static library,
# into /opt/halvorn-deps/glog-<stamp> and prints that folder. The same rules
# as deps.sh: a pinned archive with its checksum, a stamp of the pin list,
# this script and the toolchain file, and one build at a time under a lock.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PINS="$HERE/../deps-glog.pins"
# HALVORN_DEPS_DIR: another folder for the builds (measurements into a
# scratch folder); by default the one every checkout shares.
DEPS=${HALVORN_DEPS_DIR:-/opt/halvorn-deps}
SRCDIR=$DEPS/src
TOOLCHAIN=$HERE/../../cmake/mingw-w64-x86_64.cmake
JOBS=${HALVORN_JOBS:-2}

. "$HERE/deps-checks.sh"
# The stamp covers the toolchain's identity too (compiler and header package
# versions): a different compiler builds afresh.
STAMP=$( { cat "$PINS" "$0" "$TOOLCHAIN" "$HERE/deps-checks.sh" "$DEPS_CHECKS_DIR/glog.cmake"; deps_toolchain_id; } \
  | sha256sum | cut -c1-16)
PREFIX=$DEPS/glog-$STAMP
WORK=$DEPS/work-glog-$STAMP
if [ -f "$PREFIX/.stamp" ]; then echo "$PREFIX"; exit 0; fi
log() { echo "[deps-glog] $*" >&2; }
# CPU time of a shell's finished children, from the file its `times` wrote
# (`times` itself must run in that shell, not in a $(...) subshell).
cpu_of() { awk 'NR == 2 {print $1 " user, " $2 " sys"}' "$1"; }

mkdir -p "$DEPS" "$SRCDIR"
exec 8>"$DEPS/.lock-glog"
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
# Static, without gflags, libunwind or its own tests: the module only logs.
# Its configure checks come from scripts/deps-checks/glog.cmake when current.
GLOG_OPTIONS=(-DBUILD_SHARED_LIBS=OFF
  -DWITH_GFLAGS=OFF -DWITH_UNWIND=OFF -DWITH_GTEST=OFF -DBUILD_TESTING=OFF -DWITH_PKGCONFIG=OFF)
key=$(deps_checks_key glog "$pkg $ver $file $sum" "${GLOG_OPTIONS[@]}")
checks=$(deps_checks_args glog "$key")
start=$(date +%s)
cmake -S "$WORK/src" -B "$WORK/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" ${checks:+"$checks"} "${GLOG_OPTIONS[@]}" \
  >"$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log" >&2; exit 1; }
configured=$(date +%s); times >"$WORK/cpu-configure"
cmake --build "$WORK/build" -j "$JOBS" >>"$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log" >&2; exit 1; }
deps_checks_write glog "$key" "$WORK/build"
cmake --install "$WORK/build" >/dev/null
[ -f "$PREFIX/lib/libglog.a" ] || { log "libglog.a was not built"; exit 1; }
times >"$WORK/cpu"
log "built in $(( $(date +%s) - start )) s (configure $((configured - start)) s, CPU $(cpu_of "$WORK/cpu-configure")), CPU $(cpu_of "$WORK/cpu")"
rm -rf "$WORK"
echo "$STAMP" > "$PREFIX/.stamp"
log "done"
echo "$PREFIX"
