"""Driving exit_host.py to a point of an operation and ending it there, for the exit tests and
scripts/exit_stress.py: `run_case(operation, point, how, tmp)` starts the host with a scripted model service of
its own, waits until the operation has reached `point`, then returns from the host's main thread (how "daemon")
or sends it Ctrl-C (how "loop"), and reports how the host ended and what it left.

Points: "agent" (the SDK's import in the first agent run), "request" (the SDK waits for the model's reply, which
never comes), "shell" (an agent's shell command waits on a FIFO), "check" (explore's simulator check sleeps a few
seconds, on a worker thread that the interpreter waits for), "removal" (the workspace's removal), "stuck" (a step
of the operation that the host substituted and that runs on past the host's end). `POINTS[point]` lists the
operations that have it.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

from scripted_model_service import ModelService, create_file, message, sdk_environment, shell_call

from support.procs import default_signals, distinctive_seconds, processes_running

HOST = Path(__file__).parent / "exit_host.py"
SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"

OPERATIONS = ("explore", "review_anchor", "review_regression", "select_regression_environments", "compact_memory",
              "report_optimization")
WITH_WORKSPACE = OPERATIONS[:4]
CHECK_SECONDS = 3  # the check runs to its end: the interpreter waits for the worker thread that runs it
POINTS = {
    "agent": OPERATIONS,
    "request": OPERATIONS,
    "shell": WITH_WORKSPACE,
    "check": ("explore",),
    "removal": WITH_WORKSPACE,
    "stuck": OPERATIONS,
}


class HoldingService(ModelService):
    """The scripted service; a request past the end of its script is held, unanswered, until it closes."""

    def __init__(self):
        super().__init__()
        self.holding = threading.Event()
        self._closing = threading.Event()
        self._server.handle_error = lambda request, address: None  # a held request's host has gone

    def _answer(self, path, body):
        if self.remaining == 0:
            self.holding.set()
            self._closing.wait()
        return super()._answer(path, body)

    def close(self):
        self._closing.set()
        super().close()


def replies(point, mark):
    """The model's answers that lead the operation to `point` (any later request is held)."""
    if point == "shell":
        return [shell_call([f"cat {mark}.fifo"], timeout_ms=60_000)]
    if point == "removal":
        return [message("not an answer")]  # each operation's first agent fails to parse it and ends
    if point == "check":
        sys.path.insert(0, str(SCRIPTS))
        import demo  # the canned analyses fit examples/explore.json

        return [message(json.dumps(demo._STRUCTURE)), message(json.dumps(demo._FAILURE)),
                message(json.dumps(demo._DIAGNOSIS)),
                create_file(".kesmo/simulator/check.sh", f"+sleep {mark}\n"), message("Added a check.")]
    return []


@dataclass
class Outcome:
    returncode: int
    stderr: str
    reached: bool  # the point was reached before the host was told to end
    processes: list  # processes of the run still alive after the host's end
    left: list  # what the host's TMPDIR still holds


def run_case(operation, point, how, tmp: Path, timeout=60.0) -> Outcome:
    mark = distinctive_seconds(CHECK_SECONDS) if point == "check" else f"exit-{uuid.uuid4().hex}"
    tmp.mkdir(parents=True, exist_ok=True)
    service = HoldingService().script(*replies(point, mark))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESMO_SHELL_TEST_")}
    for name, value in sdk_environment(service).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    env.update(PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp), KESMO_EXIT_MARK=mark)
    child = subprocess.Popen([sys.executable, str(HOST), operation, point, how], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)
    try:
        reached = reach(child, service, point, mark, time.monotonic() + timeout)
        if how == "daemon":
            child.stdin.write("exit\n")
            child.stdin.flush()
        else:
            child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
        service.close()
    words = [mark, f"{mark}.fifo"]
    deadline = time.monotonic() + 20
    while any(processes_running(w) for w in words) and time.monotonic() < deadline:
        time.sleep(0.05)
    return Outcome(child.returncode, err, reached, [p for w in words for p in processes_running(w)],
                   sorted(p.name for p in tmp.iterdir()))


def reach(child, service, point, mark, deadline):
    said = []
    if point in ("agent", "removal", "stuck"):
        threading.Thread(target=lambda: said.append(child.stdout.readline()), daemon=True).start()
    while time.monotonic() < deadline and child.poll() is None:
        if said:
            return said[0] == "running\n"
        if point == "request" and service.holding.is_set():
            return True
        if point == "shell" and processes_running(f"{mark}.fifo"):
            return True
        if point == "check" and processes_running(mark):
            return True
        time.sleep(0.02)
    return False
