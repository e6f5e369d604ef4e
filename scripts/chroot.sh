#!/bin/bash
# Creates, enters and removes the Debian 13 (trixie) build-and-test chroot.
#
#   scripts/chroot.sh ensure           create (or reuse) the chroot and mount it
#   scripts/chroot.sh run CMD...       run CMD inside, in the checkout's folder
#   scripts/chroot.sh destroy          unmount everything, then delete it
#
# The chroot lives outside the checkout (HALVORN_CACHE, default
# /var/cache/halvorn) so a machine that keeps its files reuses it; a stamp with
# the list of installed packages decides whether it is still current.
set -euo pipefail

CACHE=${HALVORN_CACHE:-/var/cache/halvorn}
ROOT="$CACHE/trixie"
SRC=$(cd "$(dirname "$0")/.." && pwd)

PACKAGES=(
  wine wine64 xvfb xauth mesa-vulkan-drivers libgl1-mesa-dri
  g++-mingw-w64-x86-64-posix cmake ninja-build python3 ca-certificates
  dpkg-dev xz-utils bzip2
  libvulkan1 libgl1 libegl1 libosmesa6 libxcursor1 libxi6 libxrandr2
  libxrender1 libxcomposite1 libxfixes3 libxinerama1 libxxf86vm1
  libgnutls30t64 libdbus-1-3 fonts-wine
  libvulkan-dev protobuf-compiler python3-protobuf python3-pyparsing python3-jinja2
  glslang-tools spirv-tools libstb-dev fonts-dejavu-core ccache
  clang lld llvm
  vulkan-validationlayers
)

log() { echo "[chroot] $*" >&2; }

mirror() {
  local m
  m=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list)
  fi
  [ -n "$m" ] || { log "cannot find a Debian mirror in the host's apt sources"; exit 1; }
  echo "$m"
}

mount_one() { # type source target [opts]
  local target="$3"
  mountpoint -q "$target" && return 0
  mkdir -p "$target"
  case "$1" in
    bind) mount --bind "$2" "$target" ;;
    *) mount -t "$1" "$2" "$target" ${4:+-o "$4"} ;;
  esac
}

do_mount_system() {
  mount_one proc proc "$ROOT/proc"
  mount_one sysfs sys "$ROOT/sys"
  mount_one bind /dev "$ROOT/dev"
  mount_one bind /dev/pts "$ROOT/dev/pts"
  mount_one tmpfs tmpfs "$ROOT/dev/shm" "mode=1777"
  mkdir -p "$CACHE/deps"
  mount_one bind "$CACHE/deps" "$ROOT/opt/halvorn-deps"
}

do_umount() {
  # Deepest first, so nothing below a bind stays busy.
  local m
  for m in $(awk -v r="$ROOT" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}

install_packages() {
  local m; m=$(mirror)
  printf '#!/bin/sh\nexit 101\n' > "$ROOT/usr/sbin/policy-rc.d"
  chmod +x "$ROOT/usr/sbin/policy-rc.d"
  cat > "$ROOT/etc/apt/sources.list" <<SRCS
deb $m trixie main
deb-src $m trixie main
SRCS
  rm -f "$ROOT/etc/apt/sources.list.d/"*.sources
  chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get -qq update >"$CACHE/apt.log" 2>&1 || { tail -20 "$CACHE/apt.log"; exit 1; }
  chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get -q -y \
    --no-install-recommends install "${PACKAGES[@]}" >>"$CACHE/apt.log" 2>&1 || { tail -20 "$CACHE/apt.log"; exit 1; }
  chroot "$ROOT" apt-get clean
}

# The package list is a set: a chroot that already has every listed package
# is current, whatever else it has, so checkouts of different ages share one.
missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    grep -qxF "$p" "$ROOT/.halvorn-packages" 2>/dev/null || echo "$p"
  done
}

# Creation, package installation and mounting run under one lock, so two runs
# at once never see a half-made chroot, and nothing here unmounts another
# run's binds.
lock_chroot() {
  mkdir -p "$CACHE"
  exec 7>"$CACHE/.chroot.lock"
  flock 7
}
unlock_chroot() { flock -u 7; exec 7>&-; }

# The mingw g++ runs "<triple>-ld.lld" for -fuse-ld=lld and, when no such
# program exists, silently links with ld.bfd instead; Debian's lld package
# ships only ld.lld. Made on every run, so a chroot made before this step
# gets it too (cmake/HalvornLinker.cmake stops a configure without it).
link_mingw_lld() {
  local name="$ROOT/usr/bin/x86_64-w64-mingw32-ld.lld"
  [ -x "$ROOT/usr/bin/ld.lld" ] || { log "lld is not installed in the chroot"; exit 1; }
  [ "$(readlink "$name" 2>/dev/null)" = ld.lld ] || ln -sfn ld.lld "$name"
}

ensure_locked() {
  if [ ! -f "$ROOT/.halvorn-debootstrapped" ]; then
    if [ -d "$ROOT" ]; then
      log "an earlier set-up did not finish: starting again"
      do_umount
      if awk -v r="$ROOT" 'index($2, r) == 1' /proc/mounts | grep -q .; then
        log "still mounted below $ROOT; not deleting"; exit 1
      fi
      rm -rf --one-file-system "$ROOT"
    fi
    command -v debootstrap >/dev/null || {
      log "installing debootstrap on the host"
      DEBIAN_FRONTEND=noninteractive apt-get -q -y install debootstrap >/dev/null
    }
    log "debootstrap trixie from $(mirror)"
    debootstrap --variant=minbase trixie "$ROOT" "$(mirror)" >"$CACHE/debootstrap.log" 2>&1 || {
      tail -20 "$CACHE/debootstrap.log"; exit 1; }
    touch "$ROOT/.halvorn-debootstrapped"
  fi
  do_mount_system
  local missing
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    log "installing:" $missing
    install_packages
    { printf '%s\n' "${PACKAGES[@]}"; cat "$ROOT/.halvorn-packages" 2>/dev/null || true; } | sort -u > "$ROOT/.halvorn-packages.new"
    mv "$ROOT/.halvorn-packages.new" "$ROOT/.halvorn-packages"
    log "ready"
  fi
  link_mingw_lld
}

ensure() {
  lock_chroot
  ensure_locked
  unlock_chroot
}

# Each checkout's bind is counted, so a run that ends does not take the
# checkout away from another run of the same checkout.
BIND_COUNT="$CACHE/binds/$(printf '%s' "$SRC" | sha256sum | cut -c1-16)"
bind_checkout() {
  mkdir -p "$CACHE/binds"
  local n=0
  [ -f "$BIND_COUNT" ] && n=$(cat "$BIND_COUNT")
  # A bind left by a run that was killed, or of a folder since deleted and
  # made again, no longer shows this checkout: replace it.
  if mountpoint -q "$ROOT$SRC" && [ "$(stat -c %d:%i "$SRC")" != "$(stat -c %d:%i "$ROOT$SRC" 2>/dev/null)" ]; then
    umount "$ROOT$SRC" 2>/dev/null || umount -l "$ROOT$SRC"
  fi
  mountpoint -q "$ROOT$SRC" || n=0
  mount_one bind "$SRC" "$ROOT$SRC"
  echo $((n + 1)) > "$BIND_COUNT"
}
unbind_checkout() {
  local n=1
  [ -f "$BIND_COUNT" ] && n=$(cat "$BIND_COUNT")
  n=$((n - 1))
  if [ "$n" -le 0 ]; then
    rm -f "$BIND_COUNT"
    umount "$ROOT$SRC" 2>/dev/null || umount -l "$ROOT$SRC" 2>/dev/null || true
  else
    echo "$n" > "$BIND_COUNT"
  fi
}

# Transparent huge pages for every process, while runs are going: GCC's
# heap is touched all over, and on a virtual machine each TLB miss is a walk
# of two page tables, so huge pages cut a compile's CPU time by about a
# fifth (docs/building.md). The first run saves the setting and switches it
# to "always", the last one to end puts it back; HALVORN_THP=keep leaves it
# alone. The runs of every checkout and cache are counted together (in
# /run); a run that was killed leaves its switch to the next run to undo.
THP=/sys/kernel/mm/transparent_hugepage/enabled
THP_RUNS=/run/halvorn-thp-runs
THP_PRIOR=/run/halvorn-thp-prior
thp_live_runs() {
  local pid
  [ -f "$THP_RUNS" ] || return 0
  while read -r pid; do
    [ "$pid" != "$$" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
  done <"$THP_RUNS"
  return 0
}
thp_take() {
  [ "${HALVORN_THP:-switch}" != keep ] && [ -w "$THP" ] || return 0
  local live
  live=$(thp_live_runs)
  if [ -z "$live" ] && [ ! -f "$THP_PRIOR" ]; then
    sed -n 's/.*\[\(.*\)\].*/\1/p' "$THP" >"$THP_PRIOR"
  fi
  echo always >"$THP" 2>/dev/null || return 0
  { [ -z "$live" ] || echo "$live"; echo "$$"; } >"$THP_RUNS"
}
thp_release() {
  [ -f "$THP_RUNS" ] || return 0
  local live
  live=$(thp_live_runs)
  if [ -n "$live" ]; then
    echo "$live" >"$THP_RUNS"
    return 0
  fi
  rm -f "$THP_RUNS"
  if [ -s "$THP_PRIOR" ]; then
    cat "$THP_PRIOR" >"$THP" 2>/dev/null || true
  fi
  rm -f "$THP_PRIOR"
}

run() {
  lock_chroot
  ensure_locked
  bind_checkout
  thp_take
  unlock_chroot
  local rc=0
  chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" HALVORN_SRC="$SRC" \
    ${HALVORN_BUILD:+HALVORN_BUILD="$HALVORN_BUILD"} \
    ${HALVORN_WINEPREFIX:+HALVORN_WINEPREFIX="$HALVORN_WINEPREFIX"} \
    ${HALVORN_OUT:+HALVORN_OUT="$HALVORN_OUT"} \
    ${CTEST_ARGS:+CTEST_ARGS="$CTEST_ARGS"} \
    ${HALVORN_PHASE_CHROOT:+HALVORN_PHASE_CHROOT="$HALVORN_PHASE_CHROOT"} \
    ${HALVORN_JOBS:+HALVORN_JOBS="$HALVORN_JOBS"} \
    ${HALVORN_TEST_JOBS:+HALVORN_TEST_JOBS="$HALVORN_TEST_JOBS"} \
    ${HALVORN_TEST_DESKTOPS:+HALVORN_TEST_DESKTOPS="$HALVORN_TEST_DESKTOPS"} \
    ${HALVORN_BUILD_TYPE:+HALVORN_BUILD_TYPE="$HALVORN_BUILD_TYPE"} \
    /bin/bash -c 'cd "$HALVORN_SRC" && exec "$@"' bash "$@" || rc=$?
  # Leave no bind of a checkout behind once its last run ends (a clean clone
  # may be deleted afterwards).
  lock_chroot
  unbind_checkout
  thp_release
  unlock_chroot
  return $rc
}

case "${1:-}" in
  ensure) ensure ;;
  run) shift; run "$@" ;;
  umount) lock_chroot; do_umount; rm -rf "$CACHE/binds" ;;
  destroy)
    lock_chroot
    do_umount
    rm -rf "$CACHE/binds"
    if awk -v r="$ROOT" 'index($2, r) == 1' /proc/mounts | grep -q .; then
      log "still mounted below $ROOT; not deleting"; exit 1
    fi
    rm -rf --one-file-system "$ROOT" ;;
  *) echo "usage: $0 ensure|run CMD...|umount|destroy" >&2; exit 2 ;;
esac
