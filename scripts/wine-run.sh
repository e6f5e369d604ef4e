#!/bin/sh
# Test emulator: runs a Windows executable under Wine with the environment
# that the harness prepared (WINEPREFIX, DISPLAY, WINEDEBUG).
exec wine "$@"
