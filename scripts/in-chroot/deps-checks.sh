# Sourced by deps.sh and deps-sdl3.sh: saved results of a dependency's CMake
# configure checks (scripts/deps-checks/<name>.cmake), so a fresh build skips
# SDL's long serial run of compiler checks with `cmake -C`.
#
# A saved file holds the check results of one real configure, keyed by
# everything that decides them: the compilers' package versions and version
# strings, the mingw headers', binutils' and CMake's package versions, the
# toolchain file, the source archive (its pin line, with checksum), the
# patches, and the dependency's configure options. A file whose key differs
# from the current one is not used (the configure runs every check itself and
# says so), so a different compiler, header set or option never reuses stale
# results. The file and the key's inputs are part of each dependency stamp.
#
# Refresh after a change that the log reports as "stale" (inside the chroot,
# into a scratch folder; then commit scripts/deps-checks/):
#   HALVORN_DEPS_DIR=/tmp/deps-refresh HALVORN_DEPS_CHECKS=write scripts/in-chroot/deps.sh
#   HALVORN_DEPS_DIR=/tmp/deps-refresh HALVORN_DEPS_CHECKS=write scripts/in-chroot/deps-sdl3.sh
#   rm -rf /tmp/deps-refresh
# HALVORN_DEPS_CHECKS=off configures without the saved results (for comparing
# the configured headers of both ways).

DEPS_CHECKS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../deps-checks" && pwd)

# The toolchain's identity: what decides a check's result besides the source
# and the options.
deps_toolchain_id() {
  local cc cxx
  cc=$(sed -n 's/^set(CMAKE_C_COMPILER \${HVN_TRIPLE}\(.*\))$/x86_64-w64-mingw32\1/p' "$TOOLCHAIN")
  cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER \${HVN_TRIPLE}\(.*\))$/x86_64-w64-mingw32\1/p' "$TOOLCHAIN")
  echo "cc: ${cc:-?} $("${cc:-false}" --version 2>/dev/null | head -1)"
  echo "cxx: ${cxx:-?} $("${cxx:-false}" --version 2>/dev/null | head -1)"
  dpkg-query -W gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    mingw-w64-common binutils-mingw-w64-x86-64 cmake cmake-data 2>&1
  cmake --version | head -1
  cat "$TOOLCHAIN"
}

# deps_checks_key NAME PIN-LINE [configure options...]: prints the key.
# Extra inputs (patches) come in DEPS_CHECKS_EXTRA (file paths).
deps_checks_key() {
  local name=$1 pin=$2; shift 2
  { echo "$name"; echo "$pin"; deps_toolchain_id; printf '%s\n' "$@"
    [ -z "${DEPS_CHECKS_EXTRA:-}" ] || cat $DEPS_CHECKS_EXTRA; } | sha256sum | cut -c1-16
}

# deps_checks_args NAME KEY: prints the `-C file` argument when the saved
# results are current, else nothing (and logs why).
deps_checks_args() {
  local name=$1 key=$2 file="$DEPS_CHECKS_DIR/$1.cmake"
  case "${HALVORN_DEPS_CHECKS:-use}" in write|off) return 0 ;; esac
  if [ ! -f "$file" ]; then
    log "$name: no saved configure checks; running every check"
  elif ! grep -qx "# key: $key" "$file"; then
    log "$name: saved configure checks are stale (toolchain, source or options changed); running every check" \
      "(refresh: see scripts/in-chroot/deps-checks.sh)"
  else
    echo "-C$file"
  fi
}

# deps_checks_write NAME KEY BUILD: with HALVORN_DEPS_CHECKS=write, saves the
# results of every cached check of BUILD's configure (from CMake's configure
# log, with their values from its cache).
deps_checks_write() {
  local name=$1 key=$2 build=$3 file="$DEPS_CHECKS_DIR/$1.cmake"
  [ "${HALVORN_DEPS_CHECKS:-use}" = write ] || return 0
  python3 - "$build" "$name" "$key" >"$file.new" <<'PY' || { rm -f "$file.new"; log "$name: could not save its configure checks"; exit 1; }
import re, sys
build, name, key = sys.argv[1:4]
# The configure log: one entry per check, with the cache variables that its
# compile (and run) left. check_type_size keeps the size in a second
# variable (its result variable without the HAVE_ prefix); a source-runs
# check keeps its result beside its <name>_COMPILED and <name>_EXITCODE.
logged = []
derived = set()
def add(n, of=None):
    if n not in logged:
        logged.append(n)
    if of:
        derived.add(n)
entry = []
def flush():
    text = "".join(entry)
    for m in re.finditer(r'\n\s+variable: "([^"]+)"\n\s+cached: true\n', text):
        add(m.group(1))
        if '"Check size of ' in text and m.group(1).startswith("HAVE_"):
            add(m.group(1)[5:], of=m.group(1))
        stem = re.sub(r"_(COMPILED|EXITCODE)$", "", m.group(1))
        if stem != m.group(1):
            add(stem, of=m.group(1))
for line in open(build + "/CMakeFiles/CMakeConfigureLog.yaml", encoding="utf-8"):
    if line.rstrip("\n") == "  -":
        flush()
        entry = []
    entry.append(line)
flush()
cache = {}
for line in open(build + "/CMakeCache.txt", encoding="utf-8"):
    m = re.match(r'([A-Za-z0-9_.+-]+):([A-Z]+)=(.*)$', line.rstrip("\n"))
    if m:
        cache[m.group(1)] = (m.group(2), m.group(3))
# CMake's own compiler detection runs at every configure anyway; a run
# result exists only when its program compiled.
names = [n for n in logged if not re.match(r"CMAKE_[A-Z]+_ABI_COMPILED$", n)
         and not ((n in derived or n.endswith("_EXITCODE")) and n not in cache)]
missing = [n for n in names if n not in cache]
if missing or not names:
    sys.exit("checks without a cached result: %s" % (missing or "none found"))
print("# Results of %s's configure checks, for `cmake -C` (written by" % name)
print("# HALVORN_DEPS_CHECKS=write, see scripts/in-chroot/deps-checks.sh; do not edit).")
print("# key: %s" % key)
for n in sorted(names):
    kind, value = cache[n]
    print('set(%s "%s" CACHE %s "")' % (n, value.replace("\\", "\\\\").replace('"', '\\"'), kind))
PY
  mv "$file.new" "$file"
  log "$name: saved $(grep -c '^set(' "$file") configure check results in $file"
}
