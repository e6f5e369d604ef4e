#!/usr/bin/env python3
# Every Windows program a ctest test runs goes through this launcher
# (scripts/wine-run.sh, when ctest names the test): it runs the command and
# adds a line of its wall seconds, CPU seconds (user + system) and exit code
# to RECORD, the test's file, which scripts/in-chroot/test-cost.py turns into
# the cost table at the end of the test command.
#   test-cost-launch.py RECORD COMMAND...
#
# Wine starts a Windows program's own child processes detached (forked twice,
# so they are no longer our descendants), and their CPU time would be lost.
# The launcher therefore makes itself the subreaper of everything the test
# starts: detached processes come back to it, and their CPU time is counted
# when it reaps them. Processes still running when the test's command ends
# (the Wine session's desktop process, started by a test's first window) move
# on to the next subreaper; only what ended is counted.
import ctypes
import os
import resource
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: test-cost-launch.py RECORD COMMAND...\n")
        return 2
    record, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.stderr.write("test-cost-launch: cannot become a subreaper; detached processes are not counted\n")
    start = time.monotonic()
    child = subprocess.Popen(command)

    # A stop request for the launcher is one for the test: its own handler
    # (scripts/wine-run.sh) ends what it started.
    def forward(signum, frame):
        try:
            child.send_signal(signum)
        except ProcessLookupError:
            pass
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)

    rc = child.wait()
    wall = time.monotonic() - start
    # Reap the detached processes that ended, without waiting for the ones
    # still running.
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = used.ru_utime + used.ru_stime
    try:
        os.makedirs(os.path.dirname(record), exist_ok=True)
        # One short write in append mode: the lines of programs of one test
        # running side by side do not mix.
        with open(record, "a") as f:
            f.write("%.2f %.2f %d\n" % (wall, cpu, rc))
    except OSError as e:
        sys.stderr.write("test-cost-launch: %s\n" % e)
    # The test's own result, a signal as the shell reports it.
    return rc if rc >= 0 else 128 - rc


if __name__ == "__main__":
    sys.exit(main())
