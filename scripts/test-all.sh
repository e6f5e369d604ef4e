#!/bin/bash
# Sets up everything on a fresh Debian machine and runs all of Halvorn's tests:
# creates (or reuses) the Debian 13 chroot, builds the dependencies from
# Debian sources with mingw (cached), builds Halvorn for Windows x64 and runs
# ctest under Wine 10 with Xvfb.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then exec sudo -E "$0" "$@"; fi
exec "$HERE/chroot.sh" run scripts/in-chroot/test.sh "$@"
