"""Finding the processes a child left behind, from the host's side: sandboxed children live in PID namespaces
of their own and write nowhere a test could read a process id from, so they are found by an argument."""

import os
import signal
from pathlib import Path


def alive(pid):
    # a killed process whose parent is gone may stay a zombie when nothing reaps orphans
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def processes_running(argument):
    """Live processes with `argument` as one of their command-line words."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            words = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argument.encode() in words and alive(pid):
            found.append(pid)
    return found


def distinctive_seconds(whole=None):
    """A sleep duration no other process of the machine is likely to use (of `whole` seconds and a fraction)."""
    whole = 60 + os.getpid() % 1000 if whole is None else whole
    return f"{whole}.{int.from_bytes(os.urandom(4), 'big')}"


def default_signals():
    """For `preexec_fn`: the child starts with the stop signals at their defaults, whatever the suite inherited
    (nohup ignores SIGHUP; a shell without job control starts background jobs with SIGINT ignored, and Python
    then leaves Ctrl-C ignored too)."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
