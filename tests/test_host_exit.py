"""A host that ends while an operation runs on another thread: whatever point the operation has reached (the
agents SDK's import in its first agent run, a model request, an agent's shell command, explore's simulator check,
the removal of the workspace, a function of the host's that the operation called and that runs on past the host's
end), the host exits as one in pure Python would (0 after returning from its main thread, -2 after Ctrl-C), and
leaves no process and no folder behind. Each case runs once here; scripts/exit_stress.py repeats them to catch a
crash that comes in a few runs out of a hundred."""

import signal
from concurrent.futures import ThreadPoolExecutor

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
