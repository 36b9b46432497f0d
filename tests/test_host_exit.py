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
import time
import uuid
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


# Host shapes, each run as itself ("ours": it calls into the package) and as its pure-Python twin ("twin": the
# same host with a stand-in of the standard library's for the call). Each host prints what its own code saw; the
# two must end alike: the same exit status and the same lines printed, within the hang guard, nothing left.
HOST_SHAPES = {
    # The host's own exit handler stops and joins the thread of its background loop, where an operation runs.
    "loop joined at exit": r"""
import asyncio, atexit, threading, time
loop = asyncio.new_event_loop()
t = threading.Thread(target=loop.run_forever, daemon=True)
atexit.register(lambda: (loop.call_soon_threadsafe(loop.stop), t.join(), print("joined", flush=True)))
t.start()
if OURS:
    from kesmo_agent_backend.optimizer import apis, schemas
    data = schemas.MemoryCompactionInputSchema.model_validate_json(Path(EXAMPLE).read_text())
    work = apis.compact_memory(data)
else:
    work = asyncio.sleep(30)
asyncio.run_coroutine_threadsafe(work, loop)
time.sleep(1.0)
""",
    # A daemon thread calls in a loop while holding a lock of the host's, which an exit handler registered before
    # the import takes. (The loop goes on past a command that the host's end stops.)
    "lock held around calls": r"""
import atexit, subprocess, threading, time
lock = threading.Lock()
atexit.register(lambda: print("acquired", lock.acquire(timeout=15), flush=True))
if OURS:
    from kesmo_agent_backend.optimizer import components
    call = lambda: components._run_read_only_shell_command(WS, f"cat {MARK}", None)
else:
    call = lambda: subprocess.run(["cat", MARK], cwd=WS, capture_output=True)
def work():
    while True:
        with lock:
            try:
                call()
            except OSError:
                pass
threading.Thread(target=work, daemon=True).start()
time.sleep(1.0)
""",
    # A sub-interpreter imports (or tries to), then a thread of the main interpreter calls in, and an operation
    # is still running on a daemon thread when the main thread returns.
    "sub-interpreter": r"""
import _testcapi, asyncio, subprocess, threading, time
_testcapi.run_in_subinterp("from kesmo_agent_backend.optimizer import utils" if OURS else "import json")
if OURS:
    from kesmo_agent_backend.optimizer import apis, components, schemas
    call = lambda: components._run_read_only_shell_command(WS, f"cat {MARK}", None)
    data = schemas.MemoryCompactionInputSchema.model_validate_json(Path(EXAMPLE).read_text())
    work = lambda: apis.compact_memory(data)
else:
    call = lambda: subprocess.run(["cat", MARK], cwd=WS, capture_output=True)
    work = lambda: asyncio.sleep(30)
t = threading.Thread(target=call)
t.start()
t.join(20)
print("called", not t.is_alive(), flush=True)
threading.Thread(target=lambda: asyncio.run(work()), daemon=True).start()
time.sleep(1.0)
""",
    # An interactive interpreter of the host's showed a KeyboardInterrupt; the host then returns normally.
    "console showed Ctrl-C": r"""
import code
if OURS:
    from kesmo_agent_backend.optimizer import apis
code.InteractiveInterpreter().runsource("raise KeyboardInterrupt")
""",
    # The main program itself ends by Ctrl-C (an unhandled KeyboardInterrupt).
    "main ended by Ctrl-C": r"""
if OURS:
    from kesmo_agent_backend.optimizer import apis
raise KeyboardInterrupt
""",
    # A thread that the interpreter waits for runs a command that ends only after the main thread returned.
    "command on a non-daemon thread": r"""
import os, subprocess, threading, time
os.mkfifo(Path(WS) / MARK)
def feed():
    time.sleep(1.5)
    (Path(WS) / MARK).write_text("fed\n")
threading.Thread(target=feed, daemon=True).start()
if OURS:
    from kesmo_agent_backend.optimizer import components
    call = lambda: components._run_read_only_shell_command(WS, f"cat {MARK}", None).splitlines()[1]
else:
    call = lambda: subprocess.run(["cat", MARK], cwd=WS, capture_output=True, text=True).stdout.strip()
threading.Thread(target=lambda: print("read", call(), flush=True)).start()
time.sleep(0.3)
""",
}


@pytest.fixture(scope="module")
def holding_service():
    from support.exit_cases import HoldingService

    service = HoldingService()  # no script: every model request is held unanswered
    yield service
    service.close()


def run_shape(shape, variant, tmp, service):
    from scripted_model_service import sdk_environment
    from support.procs import processes_running

    mark = f"host-shape-{uuid.uuid4().hex}"
    ws, own_tmp = tmp / "ws", tmp / "tmp"
    ws.mkdir(parents=True)
    own_tmp.mkdir()
    if shape != "command on a non-daemon thread":  # that one makes a FIFO of the name
        (ws / mark).write_text("x\n")
    example = Path(__file__).resolve().parents[1] / "examples" / "compact_memory.json"
    prelude = (f"from pathlib import Path\nOURS = {variant == 'ours'}\nWS = {str(ws)!r}\nMARK = {mark!r}\n"
               f"EXAMPLE = {str(example)!r}\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(own_tmp))
    for name, value in sdk_environment(service).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", prelude + HOST_SHAPES[shape]],
                          capture_output=True, text=True, env=env, timeout=90)
    deadline = time.monotonic() + 20
    while processes_running(mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    return done.returncode, done.stdout, done.stderr, processes_running(mark), sorted(os.listdir(own_tmp))


@pytest.mark.parametrize("shape", list(HOST_SHAPES))
def test_a_host_shape_ends_as_its_pure_python_twin(tmp_path, holding_service, shape):
    with ThreadPoolExecutor(2) as pool:
        ours, twin = pool.map(lambda v: run_shape(shape, v, tmp_path / v, holding_service), ["ours", "twin"])
    assert ours[:2] == twin[:2], (ours, twin)
    assert ours[3:] == twin[3:] == ([], []), (ours, twin)
    if shape == "sub-interpreter":  # the package is for the main interpreter only
        assert "ImportError: kesmo_agent_backend.optimizer.utils cannot be imported in a sub-interpreter" in ours[2]


LATE_CALL = r"""
import atexit, sys, threading
go, seen = threading.Event(), []
def late():  # a thread that calls in only once the host's end has begun
    go.wait()
    try:
        components._run_read_only_shell_command(sys.argv[1], "echo hi", None)
        seen.append("ran")
    except BaseException as e:
        seen.append(f"{type(e).__name__}: {e}")
thread = threading.Thread(target=late, daemon=True)
atexit.register(lambda: (go.set(), thread.join(20), print(*seen, flush=True)))  # runs after the package's
from kesmo_agent_backend.optimizer import components
thread.start()
"""


def test_a_call_that_begins_after_the_hosts_end_began_fails_at_once(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", LATE_CALL, str(tmp_path)], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("RuntimeError: cannot call into kesmo_agent_backend.optimizer after the interpreter's "
                           "shutdown began\n"), done.stderr
