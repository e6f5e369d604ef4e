#!/bin/bash
# Sets up everything on a fresh Debian machine, builds Halvorn and runs the
# main job: an OpenXR application on the runtime through the Khronos loader.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then exec sudo -E "$0" "$@"; fi
exec "$HERE/chroot.sh" run scripts/in-chroot/main-job.sh "$@"
