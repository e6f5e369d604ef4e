#!/bin/bash
# Sets up everything on a fresh Debian machine and runs all of Halvorn's tests:
# creates (or reuses) the Debian 13 chroot, builds the dependencies from
# Debian sources with mingw (cached), builds Halvorn for Windows x64 and runs
# ctest under Wine 10 with Xvfb.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then exec sudo -E "$0" "$@"; fi
# The chroot's phase is timed here, outside it, for the totals line at the
# end of the run.
. "$HERE/phase-times.sh"
hvn_phase_begin
"$HERE/chroot.sh" ensure
hvn_phase_end chroot
export HALVORN_PHASE_CHROOT=${HVN_PHASES[0]#chroot=}
exec "$HERE/chroot.sh" run scripts/in-chroot/test.sh "$@"
