"""A host that ends while an operation runs on another thread: whatever point the operation has reached (the
agents SDK's import in its first agent run, a model request, an agent's shell command, explore's simulator check,
the removal of the workspace, a function of the host's that the operation called and that runs on past the host's
end), the host exits as one in pure Python would (0 after returning from its main thread, -2 after Ctrl-C, once
the threads it waits for are done), and leaves no process and no folder behind. Each case runs once here;
scripts/exit_stress.py repeats them to catch a crash that comes in a few runs out of a hundred. Host shapes, each
against its pure-Python twin, below."""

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
    # A process the host forks while another of its threads is inside an operation's native frame: that thread and
    # its work are not the child's, and the child's end waits for none of it.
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
# two must end alike: the same exit status and the same lines printed, the end (from the interpreter's first exit
# hook to the process's end) at most 2 s longer than the twin's, nothing left. `load()` imports the package (and the agents SDK) and gives an operation with a workspace (explore, its
# model requests held unanswered), whose twin holds a TemporaryDirectory and sleeps; `reader()` gives a function that reads MARK in the
# workspace through the agents' shell (the twin: `cat` through subprocess). Rows whose text names ORDER run with
# the host's exit handler registered before the package's import and after it.
SHAPE_PRELUDE = r"""
import asyncio, atexit, os, subprocess, sys, tempfile, threading, time
from pathlib import Path
# The host's end begins (the interpreter's first exit hook): the time goes to standard error.
threading._register_atexit(lambda: print("host's end began at", time.monotonic(), file=sys.stderr, flush=True))

def load(sdk=False):
    if sdk:
        import agents  # ahead of the operation, which would otherwise import it while the host ends
    if OURS:
        from kesmo_agent_backend.optimizer import apis, schemas
        data = schemas.ExploreInputSchema.model_validate_json(Path(EXPLORE).read_text())
        return lambda: apis.explore(data=data)
    async def twin():
        with tempfile.TemporaryDirectory():
            await asyncio.sleep(30)
    return twin

def slow_sdk_import():
    # The agents SDK's module, once its import begins, sleeps 10 s before it runs.
    from support.slow_import import slow_import
    entered = threading.Event()
    slow_import("agents", lambda: (entered.set(), time.sleep(10)))
    return entered

def reader():
    if OURS:
        from kesmo_agent_backend.optimizer import components
        return lambda: components._run_read_only_shell_command(WS, f"cat {MARK}", None).splitlines()[1]
    return lambda: subprocess.run(["cat", MARK], cwd=WS, capture_output=True, text=True).stdout.strip()
"""

HOST_SHAPES = {
    # The host's own exit handler stops and joins the thread of its background loop, where an operation runs.
    "loop joined at exit": r"""
loop = asyncio.new_event_loop()
t = threading.Thread(target=loop.run_forever, daemon=True)
stop_and_join = lambda: (loop.call_soon_threadsafe(loop.stop), t.join(), print("joined", flush=True))
if ORDER == "first":
    atexit.register(stop_and_join)
operation = load()
if ORDER == "last":
    atexit.register(stop_and_join)
t.start()
asyncio.run_coroutine_threadsafe(operation(), loop)
time.sleep(1.0)
""",
    # An operation's task left pending on a loop that never runs again: the interpreter's end collects it.
    "task left pending": r"""
loop = asyncio.new_event_loop()
loop.create_task(load()())
loop.run_until_complete(asyncio.sleep(0.5))
print("returned", flush=True)
""",
    # A daemon worker that runs jobs from its queue, an operation among them, and goes back for the next.
    "worker back at its queue": r"""
import queue
operation = load()
jobs = queue.Queue()
def worker():
    while True:
        job = jobs.get()
        try:
            asyncio.run(job())
        except BaseException as e:
            print("job ended:", type(e).__name__, flush=True)
threading.Thread(target=worker, daemon=True).start()
jobs.put(operation)
time.sleep(1.0)
""",
    # A daemon thread calls in a loop while holding a lock of the host's, which an exit handler registered before
    # the import takes. (The loop goes on past a failed call.)
    "lock held around calls": r"""
lock = threading.Lock()
atexit.register(lambda: print("acquired", lock.acquire(timeout=15), flush=True))
read = reader()
def work():
    while True:
        with lock:
            try:
                read()
            except Exception:
                pass
threading.Thread(target=work, daemon=True).start()
time.sleep(1.0)
""",
    # A thread that calls in only once the host's end has begun (an exit handler registered before the import
    # lets it go, and waits for it).
    "call after the end began": r"""
go, seen = threading.Event(), []
def late():
    go.wait()
    try:
        seen.append(read())
    except BaseException as e:
        seen.append(type(e).__name__)
thread = threading.Thread(target=late, daemon=True)
atexit.register(lambda: (go.set(), thread.join(20), print("read", *seen, flush=True)))
read = reader()
thread.start()
""",
    # A sub-interpreter imports (or tries to), then a thread of the main interpreter calls in, and an operation
    # is still running on a daemon thread when the main thread returns.
    "sub-interpreter": r"""
import _testcapi
_testcapi.run_in_subinterp("from kesmo_agent_backend.optimizer import utils" if OURS else "import json")
read = reader()
t = threading.Thread(target=read)
t.start()
t.join(20)
print("called", not t.is_alive(), flush=True)
operation = load()
threading.Thread(target=lambda: asyncio.run(operation()), daemon=True).start()
time.sleep(1.0)
""",
    # An interactive interpreter of the host's showed a KeyboardInterrupt; the host then returns normally.
    "console showed Ctrl-C": r"""
import code
load()
code.InteractiveInterpreter().runsource("raise KeyboardInterrupt")
""",
    # The main program itself ends by Ctrl-C (an unhandled KeyboardInterrupt) while an operation runs (its event
    # loop has waited a whole second, for the model's answer: a thread that evaluated a text just then, as the SDK
    # does at its first request, would clear the interpreter's note of the Ctrl-C).
    "main ended by Ctrl-C": r"""
operation = load(sdk=True)
t = threading.Thread(target=lambda: asyncio.run(operation()), daemon=True)
t.start()
waiting_since = None
while waiting_since is None or time.monotonic() < waiting_since + 1.0:
    time.sleep(0.05)
    frame = sys._current_frames().get(t.ident)
    if frame is None or frame.f_code.co_name != "select":
        waiting_since = None
    elif waiting_since is None:
        waiting_since = time.monotonic()
raise KeyboardInterrupt
""",
    # ... while a thread the interpreter waits for then evaluates a text (which clears the interpreter's note of
    # the Ctrl-C: it exits 1, not by SIGINT).
    "main ended by Ctrl-C, a text evaluated after": r"""
load()
def evaluate():
    time.sleep(0.5)
    exec("x = 1")
threading.Thread(target=evaluate).start()
raise KeyboardInterrupt
""",
    # ... while the agents SDK's first import runs on another thread, slowly: the end does not wait for it.
    "main ended by Ctrl-C during the SDK's import": r"""
entered = slow_sdk_import()
operation = load()
work = (lambda: asyncio.run(operation())) if OURS else (lambda: __import__("agents"))
threading.Thread(target=work, daemon=True).start()
entered.wait(60)
raise KeyboardInterrupt
""",
    # A second Ctrl-C comes 1 s after the first ended the main program while the SDK's import ran: the host's end
    # is over by then, and the host's own exit handler (registered before the import of the package, so it runs
    # after the package's) saves.
    "a second Ctrl-C": r"""
import signal
atexit.register(lambda: print("saved", flush=True))
entered = slow_sdk_import()
operation = load()
work = (lambda: asyncio.run(operation())) if OURS else (lambda: __import__("agents"))
threading.Thread(target=work, daemon=True).start()
entered.wait(60)
def again():
    time.sleep(1.0)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=again, daemon=True).start()
raise KeyboardInterrupt
""",
    # A thread the interpreter waits for (a non-daemon thread; a thread pool's worker, which the pool's own exit
    # handler joins) runs a command that ends only after the main thread returned.
    **{f"command on {where}": r"""
from concurrent.futures import ThreadPoolExecutor
os.mkfifo(Path(WS) / MARK)
def feed():
    time.sleep(1.5)
    (Path(WS) / MARK).write_text("fed\n")
threading.Thread(target=feed, daemon=True).start()
read = reader()
""" + start + """
time.sleep(0.3)
""" for where, start in [("a non-daemon thread", 'threading.Thread(target=lambda: print("read", read(), flush=True)).start()'),
                         ("a pool's worker", 'ThreadPoolExecutor(1).submit(lambda: print("read", read(), flush=True))')]},
    # The host's own exit handler runs a command, on the main thread.
    "command in an exit handler": r"""
read_at_exit = lambda: print("read", read(), flush=True)
if ORDER == "first":
    atexit.register(read_at_exit)
read = reader()
if ORDER == "last":
    atexit.register(read_at_exit)
""",
}
# How much longer our end may take than the twin's: an operation's step that a thread finishes before the host's
# own exit handler can join it (the agents SDK's import, say) takes a few times longer on the sanitizer build.
SLOWER_END = 6 if os.environ.get("KESMO_SANITIZED") else 2
SHAPES = [(name, order) for name, text in HOST_SHAPES.items() for order in
          (("first", "last") if "ORDER" in text else ("",))]


@pytest.fixture(scope="module")
def holding_service():
    from support.exit_cases import HoldingService

    service = HoldingService()  # no script: every model request is held unanswered
    yield service
    service.close()


def run_shape(shape, order, variant, tmp, service):
    from scripted_model_service import sdk_environment
    from support.procs import processes_running

    mark = f"host-shape-{uuid.uuid4().hex}"
    ws, own_tmp = tmp / "ws", tmp / "tmp"
    ws.mkdir(parents=True)
    own_tmp.mkdir()
    if not shape.startswith("command on"):  # those make a FIFO of the name
        (ws / mark).write_text("x\n")
    example = Path(__file__).resolve().parents[1] / "examples" / "explore.json"
    prelude = (f"OURS = {variant == 'ours'}\nORDER = {order!r}\nWS = {str(ws)!r}\nMARK = {mark!r}\n"
               f"EXPLORE = {str(example)!r}\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(own_tmp))
    for name, value in sdk_environment(service).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                           prelude + SHAPE_PRELUDE + HOST_SHAPES[shape]],
                          capture_output=True, text=True, env=env, timeout=90)
    ended = time.monotonic()
    began = [float(line.split()[-1]) for line in done.stderr.splitlines() if line.startswith("host's end began at")]
    seconds = ended - began[0] if began else None
    deadline = time.monotonic() + 20
    while processes_running(mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = sorted(done.stdout.splitlines())  # threads that print at once may do so in either order
    return done.returncode, lines, done.stderr, seconds, processes_running(mark), sorted(os.listdir(own_tmp))


@pytest.mark.parametrize("shape, order", SHAPES, ids=[f"{s} {o}".strip() for s, o in SHAPES])
def test_a_host_shape_ends_as_its_pure_python_twin(tmp_path, holding_service, shape, order):
    with ThreadPoolExecutor(2) as pool:
        ours, twin = pool.map(lambda v: run_shape(shape, order, v, tmp_path / v, holding_service), ["ours", "twin"])
    assert ours[:2] == twin[:2], (ours, twin)
    assert ours[4:] == twin[4:] == ([], []), (ours, twin)
    assert ours[3] is not None and twin[3] is not None and ours[3] < twin[3] + SLOWER_END, (ours, twin)
    if shape == "sub-interpreter":  # the package is for the main interpreter only
        assert "ImportError: kesmo_agent_backend.optimizer.utils cannot be imported in a sub-interpreter" in ours[2]
