"""Loop health: eight explore turns awaited together on one event loop against the scripted model service
(each turn's agents run ten shell commands in five calls and one patch), against one turn alone. The service runs in
its own process, so that its HTTP thread does not hold the interpreter's lock while the loop waits for it.

Prints the wall-time ratio; the longest loop step (one callback the loop ran: a task's stretch between two
suspensions) with and without a full garbage collection in it; the longest loop pass (every step that was ready
at once, as a task waiting behind them sees it: the turns run in step against an instant service, so several
turns' steps often fall into one pass); the interpreter's full collections; and the longest call of each of
explore's own synchronous pieces.

Run: .venv/bin/python bench/bench_loop_health.py
"""

import asyncio
import gc
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import types

from _common import best_of  # noqa: F401,E402  (puts the package on the path)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))

from kesmo_agent_backend.optimizer import apis, components, schemas as s  # noqa: E402
from scripted_model_service import ModelService, message, sdk_environment, shell_call, update_file  # noqa: E402

TURNS = 8
# Two shell calls of two commands each for every agent with a shell (the editing agent: one, then its patch).
CALLS = [["ls", "cat agent/main.py"], ["grep -rn print agent", "find lib -name '*.py' | sort | head -n 5"]]

STRUCTURE = s.StructureAnalysisSchema(summary="Billing support agent.", active_runtime_path="agent/main.py",
                                      active_path_basis=["entry point"], in_path_files_or_areas=["agent/main.py"])
FAILURE = s.FailureAnalysisSchema(diagnosed_issue_summary="Lookups time out.", mechanism_class="tool_timeout")
DIAGNOSIS = s.ExploreDiagnosisSchema(
    diagnosed_issue_summary="Lookups time out.", capability_authenticity="authentic_improvement",
    authenticity_rationale="The real tool path gets the retry.",
    chosen_plan=s.ExploreCandidatePlanSchema(plan_summary="Retry the lookup once."))


class StatelessService(ModelService):
    """Answers each request from what it carries (the role's texts and the tool outputs so far), so that
    concurrent turns can share one service."""

    def _answer(self, path, body):
        request = json.loads(body)
        text = json.dumps(request)
        tools = {t.get("type") for t in request.get("tools", [])}
        outputs = [i.get("type") for i in request.get("input", []) if isinstance(i, dict)]
        shells = outputs.count("shell_call_output")
        if "apply_patch" in tools:  # the editing agent
            if shells == 0:
                reply = shell_call(CALLS[0])
            elif "apply_patch_call_output" not in outputs:
                reply = update_file("agent/main.py", "@@\n-print('hi')\n+print('retry')\n")
            else:
                reply = message("Retry added on the exercised path.")
        elif "shell" not in tools:  # the failure analyst
            reply = message(FAILURE.model_dump_json())
        elif shells < len(CALLS):
            reply = shell_call(CALLS[shells])
        elif "chosen_plan" in text:
            reply = message(DIAGNOSIS.model_dump_json())
        else:
            reply = message(STRUCTURE.model_dump_json())
        with self._lock:
            self.requests.append({})
        return 200, {"id": "resp", "object": "response", "created_at": 1700000000, "model": request.get("model", ""),
                     "status": "completed", "output": [reply], "parallel_tool_calls": True, "tool_choice": "auto",
                     "tools": [], "usage": None}


def explore_input():
    files = [("agent/main.py", "print('hi')\n")]
    files += [(f"lib/mod{i}.py", "".join(f"def f{j}():\n    return {j}\n" for j in range(30))) for i in range(200)]
    files += [("lib/util.py", "X = 1\n")]
    snapshot = s.CodeSnapshot(root_path="/code", files=[
        s.CodeFileEntry(path=p, content=t, size_bytes=len(t.encode()),
                        content_hash=hashlib.sha256(t.encode()).hexdigest()) for p, t in files])
    runs = [{"learning_environment_path": "env/a"}, {"learning_environment_path": "env/b"}]
    return s.ExploreInputSchema(code_snapshot=snapshot, runs=runs)


class Monitor:
    """What the loop thread spent its time on while the turns ran: every step the loop ran (one callback: a
    task's stretch between two suspensions, or a plain callback), the longest pass of the loop (all the steps
    that were ready together, as a ticker task waiting behind them sees it), the interpreter's garbage
    collections, and our own synchronous pieces by name."""

    def __init__(self):
        self.steps = []  # (seconds, whether a full collection ran inside)
        self.collections = []  # seconds of each full (generation 2) collection
        self.pieces = {}  # name: seconds of each call
        self.longest_pass = 0.0
        self.active = False
        self._full_collections = 0
        self._gc_started = 0.0

    def reset(self):
        self.__init__()

    def on_gc(self, phase, info):
        if info["generation"] != 2:
            return
        if phase == "start":
            self._gc_started = time.perf_counter()
        elif self.active:
            self.collections.append(time.perf_counter() - self._gc_started)
            self._full_collections += 1

    def install(self):
        monitor = self
        run = asyncio.events.Handle._run

        def timed_run(handle):
            if not monitor.active:
                return run(handle)
            before = monitor._full_collections
            t = time.perf_counter()
            try:
                return run(handle)
            finally:
                monitor.steps.append((time.perf_counter() - t, monitor._full_collections != before))

        asyncio.events.Handle._run = timed_run  # timer handles inherit it
        gc.callbacks.append(self.on_gc)

    def timed(self, name, fn):
        def call(*args, **kwargs):
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                if self.active:
                    self.pieces.setdefault(name, []).append(time.perf_counter() - t)

        return call


MONITOR = Monitor()


class TimedTemporaryDirectory(tempfile.TemporaryDirectory):
    """The workspace block's directory, with its creation timed. Its removal is not timed here: the operation
    empties the folder through descriptors in its own code before `__exit__`, which then finds it empty
    (bench_rebuild.py times that removal on a 5,000-file tree); it runs within the turn's last loop step."""

    def __init__(self, *args, **kwargs):
        MONITOR.timed("workspace creation", super().__init__)(*args, **kwargs)


def time_our_pieces():
    """Wraps the synchronous pieces of explore that are ours, where the operation looks them up by name."""
    apis.tempfile = types.SimpleNamespace(TemporaryDirectory=TimedTemporaryDirectory)
    for name in ("materialize_code_snapshot", "materialize_explore_run_artifacts", "materialize_grounding_artifacts",
                 "rebuild_code_snapshot_from_workspace"):
        setattr(apis, name, MONITOR.timed(name, getattr(apis, name)))
    copy = s.CodeSnapshot.model_copy
    s.CodeSnapshot.model_copy = lambda self, *a, **k: MONITOR.timed("snapshot copy", copy)(self, *a, **k)
    factory = components._shell_executor_factory
    components._shell_executor_factory = lambda root: MONITOR.timed("shell tool call", factory(root))
    editor = components._WorkspaceApplyPatchEditor
    for method in ("create_file", "update_file", "delete_file"):
        setattr(editor, method, (lambda m: lambda self, op: MONITOR.timed("patch", m)(self, op))(getattr(editor, method)))


async def turns(inputs):
    MONITOR.reset()
    done = False

    async def ticker():
        while not done:
            t = time.perf_counter()
            await asyncio.sleep(0)
            MONITOR.longest_pass = max(MONITOR.longest_pass, time.perf_counter() - t)

    MONITOR.active = True
    tick = asyncio.create_task(ticker())
    started = time.perf_counter()
    outs = await asyncio.gather(*(apis.explore(data) for data in inputs))
    wall = time.perf_counter() - started
    done = True
    await tick
    MONITOR.active = False
    assert all(o.status == "applied" for o in outs), [(o.status, o.failure_reason) for o in outs]
    return {
        "wall": wall,
        "step": max(d for d, _ in MONITOR.steps),
        "step without a full collection": max(d for d, full in MONITOR.steps if not full),
        "pass": MONITOR.longest_pass,
        "full collections": list(MONITOR.collections),
        **{name: max(times) for name, times in MONITOR.pieces.items()},
    }


def run_turns(n):
    inputs = [explore_input() for _ in range(n)]
    return asyncio.run(turns(inputs))


def serve():
    """The service's own process: prints its address, serves until its standard input closes."""
    service = StatelessService()
    print(service.base_url, flush=True)
    sys.stdin.read()
    service.close()


class ServiceProcess:
    """The scripted service in a child process, so that its HTTP thread does not take the interpreter's lock from
    the loop being measured."""

    def __init__(self):
        self._process = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        self.base_url = self._process.stdout.readline().strip()

    def close(self):
        self._process.stdin.close()
        self._process.wait(timeout=10)


def main():
    service = ServiceProcess()
    for name, value in sdk_environment(service).items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    MONITOR.install()
    time_our_pieces()
    try:
        run_turns(1)  # warm-up: imports, the SDK's first client
        one = min(run_turns(1)["wall"] for _ in range(3))
        rounds = [run_turns(TURNS) for _ in range(3)]
    finally:
        service.close()
    collections = [c for r in rounds for c in r.pop("full collections")]  # the interpreter's, worst case
    best = {key: min(r.get(key, 0.0) for r in rounds) for key in rounds[0]}  # each figure's best round
    ms = {key: f"{value * 1e3:.1f} ms" for key, value in best.items()}
    print(f"{TURNS} explore turns together: {ms['wall']} wall, {best['wall'] / one:.2f}x one turn alone "
          f"({one * 1e3:.0f} ms)")
    print(f"  longest loop step {ms['step']} ({ms['step without a full collection']} without a full garbage "
          f"collection in it); longest loop pass (the steps ready together) {ms['pass']}")
    print(f"  full garbage collections of the interpreter: {len(collections)} in {len(rounds)} rounds, longest "
          f"{max(collections, default=0.0) * 1e3:.1f} ms")
    print("  longest of our synchronous pieces: " + ", ".join(
        f"{name} {ms[name]}" for name in best if name not in ("wall", "step", "step without a full collection",
                                                               "pass")))


if __name__ == "__main__":
    serve() if sys.argv[1:] == ["--serve"] else main()
