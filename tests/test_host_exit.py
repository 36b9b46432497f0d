"""A host that ends while an operation runs on another thread: whatever point the operation has reached (the
agents SDK's import in its first agent run, a model request, an agent's shell command, explore's simulator check,
the removal of the workspace, a function of the host's that the operation called and that runs on past the host's
end), the host exits as one in pure Python would (0 after returning from its main thread, -2 after Ctrl-C), and
leaves no process and no folder behind. Each case runs once here; scripts/exit_stress.py repeats them to catch a
crash that comes in a few runs out of a hundred."""

import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from support.exit_cases import POINTS, run_case


@pytest.mark.parametrize("how", ["daemon", "loop"])
@pytest.mark.parametrize("point", list(POINTS))
def test_a_host_that_ends_while_an_operation_runs(tmp_path, point, how):
    # "daemon": the operation under asyncio.run on a daemon thread, the main thread returning; "loop": on a loop
    # of a daemon thread that the main thread awaits through run_coroutine_threadsafe, stopped with Ctrl-C. The
    # operations that have the point run side by side, each in a host of its own.
    operations = POINTS[point]
    with ThreadPoolExecutor(len(operations)) as pool:
        outcomes = dict(zip(operations, pool.map(lambda op: run_case(op, point, how, tmp_path / op), operations)))
    status = 0 if how == "daemon" else -signal.SIGINT
    for operation, outcome in outcomes.items():
        assert outcome.reached, (operation, outcome.stderr)
        assert outcome.returncode == status, (operation, outcome.stderr)
        assert outcome.processes == [] and outcome.left == [], (operation, outcome)


FORKING_HOST = r"""
import asyncio, os, sys, threading, time
from pathlib import Path
from kesmo_agent_backend.optimizer import apis, schemas

inside = threading.Event()
def step(*args, **kwargs):  # a step of the operation's, called from its native frame, that blocks
    inside.set()
    time.sleep(60)
apis._build_memory_compaction_prompt = step
data = schemas.MemoryCompactionInputSchema.model_validate_json(Path(sys.argv[1]).read_text())
threading.Thread(target=lambda: asyncio.run(apis.compact_memory(data)), daemon=True).start()
inside.wait()
pid = os.fork()
if pid == 0:
    sys.exit(0)  # the child ends as any host does, through its exit handlers
started = time.monotonic()
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), round(time.monotonic() - started, 1), flush=True)
os._exit(0)
"""


def test_a_forked_host_ends_without_waiting_for_its_parents_threads(tmp_path):
    # A process the host forks while another of its threads is inside an operation's native frame: that thread is
    # not the child's, and the child's end does not wait the whole bound for it (about 10 s) to leave the frame.
    example = Path(__file__).resolve().parents[1] / "examples" / "compact_memory.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENAI_API_KEY="x",
               OPENAI_BASE_URL="http://127.0.0.1:9/v1", OPENAI_AGENTS_DISABLE_TRACING="1")
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKING_HOST, str(example)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    code, seconds = done.stdout.split()
    assert code == "0" and float(seconds) < 6, (done.stdout, done.stderr)
