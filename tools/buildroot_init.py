"""The init inside the build root, PID 1 of a run's PID namespace (tools/buildroot.sh starts it
as `python3 -I -S buildroot_init.py CWD COMMAND ARGS...`): it runs the command in CWD as its
child, never as PID 1, which gets no signal it has no handler for, and ends with the command's
status; the kernel then ends whatever is left in the namespace. A signal sent to the process
group (a Ctrl-C, timeout) reaches the command directly. ./dev's process relays the signals sent
to it as real-time ones, and those go on to every process of the namespace, but for one that
the group got as well, which ./dev's process got too: when both wait in the queue, the group's
signal is taken first, being the lower number."""

import os
import signal
import sys
import time

GROUP = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM}
RELAYED = {
    signal.SIGRTMIN + 1: signal.SIGHUP,
    signal.SIGRTMIN + 2: signal.SIGINT,
    signal.SIGRTMIN + 15: signal.SIGTERM,
}
SAME_SIGNAL_SECONDS = 1.0  # a relay this soon after the group's signal is the same signal
WAITED = GROUP | set(RELAYED) | {signal.SIGCHLD}

# The command's environment comes on descriptor 3 as NAME=VALUE items, each ended by a NUL, a
# later one replacing an earlier one of the same name.
with os.fdopen(3, "rb") as given:
    environment = dict(item.split(b"=", 1) for item in given.read().split(b"\0") if item)

# Blocked signals are queued even for PID 1.
signal.pthread_sigmask(signal.SIG_BLOCK, WAITED)
command = os.posix_spawn(
    "/bin/bash",
    ["bash", "-c", 'cd "$0" && exec "$@"', *sys.argv[1:]],
    environment,
    setsigmask=(),
    setsigdef=(signal.SIGPIPE, signal.SIGXFSZ),
)
got = {}
while True:
    signo = signal.sigwaitinfo(WAITED).si_signo
    if signo in GROUP:
        got[signo] = time.monotonic()
    elif signo in RELAYED:
        relayed = RELAYED[signo]
        last = got.get(relayed)
        if last is None or time.monotonic() - last > SAME_SIGNAL_SECONDS:
            try:
                os.kill(-1, relayed)
            except ProcessLookupError:
                pass
    else:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            if pid == command:
                code = os.waitstatus_to_exitcode(status)
                sys.exit(128 - code if code < 0 else code)
