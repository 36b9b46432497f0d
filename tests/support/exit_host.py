"""A host whose main thread leaves while an operation runs on another thread, for the exit tests:
`python exit_host.py OPERATION POINT HOW`, with the scripted model service's environment set and KESMO_EXIT_MARK
a word that only this run's long steps have among their arguments.

The operation (one of the six, on its examples/ input) runs on a daemon thread (HOW "daemon": `asyncio.run`
there), or on a loop of a daemon thread that the main thread awaits through `run_coroutine_threadsafe` (HOW
"loop"). The main thread leaves when it reads a line on standard input (daemon), or when Ctrl-C stops its wait
(loop). POINT hooks in what the test cannot see from outside; each says "running" on standard output when it is
reached, then runs Python code for a while:
- "agent": the SDK's import in the first agent run (the runner's first step);
- "removal": the removal of the operation's workspace (its `TemporaryDirectory` cleanup);
- "stuck": a step of the operation's own (a writer or a prompt builder), substituted by one that runs on past the
  host's end;
- "shell": the shell's executor makes MARK.fifo in the workspace first (the model asks for `cat MARK.fifo`), and
  says nothing;
- other points ("request", "check") need nothing here.
"""

import asyncio
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

from kesmo_agent_backend.optimizer import apis, components, schemas  # noqa: E402
from slow_import import slow_import  # noqa: E402

INPUTS = {
    "explore": schemas.ExploreInputSchema,
    "review_anchor": schemas.ReviewAnchorInputSchema,
    "review_regression": schemas.ReviewRegressionInputSchema,
    "select_regression_environments": schemas.RegressionTargetSelectionInputSchema,
    "compact_memory": schemas.MemoryCompactionInputSchema,
    "report_optimization": schemas.OptimizationReportInputSchema,
}
FIRST_STEPS = {  # a name each operation calls early (in its workspace, where it has one)
    "explore": "materialize_code_snapshot",
    "review_anchor": "materialize_code_snapshot",
    "review_regression": "materialize_code_snapshot",
    "select_regression_environments": "materialize_review_anchor_run_artifacts",
    "compact_memory": "_build_memory_compaction_prompt",
    "report_optimization": "_build_optimization_report_prompt",
}
MARK = os.environ["KESMO_EXIT_MARK"]
WHILE = 30.0  # seconds a hooked step takes once it has said "running": longer than the host's end


def running(seconds=WHILE):
    print("running", flush=True)
    until = time.monotonic() + seconds
    while time.monotonic() < until:  # Python code that runs on, as the interpreter's end begins
        pass


class SlowRemoval(tempfile.TemporaryDirectory):
    def cleanup(self):
        running()
        super().cleanup()


def make_fifo_first(real):
    def factory(workspace_root):
        os.mkfifo(Path(workspace_root) / f"{MARK}.fifo")
        return real(workspace_root)

    return factory


def main(operation, point, how):
    if point == "agent":
        slow_import("agents", running)
    elif point == "removal":
        apis.tempfile = type("tempfile_module", (), {"TemporaryDirectory": SlowRemoval})
    elif point == "shell":
        components._shell_executor_factory = make_fifo_first(components._shell_executor_factory)
    elif point == "stuck":
        setattr(apis, FIRST_STEPS[operation], lambda *args, **kwargs: running(60.0))
    schema = INPUTS[operation]
    data = schema.model_validate_json((ROOT / "examples" / f"{operation}.json").read_text())
    call = getattr(apis, operation)
    if how == "daemon":
        threading.Thread(target=lambda: asyncio.run(call(data)), daemon=True).start()
        sys.stdin.readline()
        return  # the interpreter ends while the operation runs
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    asyncio.run_coroutine_threadsafe(call(data), loop).result()  # Ctrl-C (from the test) ends the wait


if __name__ == "__main__":
    main(*sys.argv[1:4])
