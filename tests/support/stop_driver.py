"""The main job with stand-in agents, for the stop-signal tests: `python stop_driver.py STEP [SIGNAL]` runs
`scripts/run.sh --quiet explore examples/explore.json` (the job's own entry point) with the agents replaced
through `apis`' namespace, so that the turn reaches a long step at once:

- shell: the structure analyst runs the real read-only shell on a FIFO that no one writes (the command waits
  for its 120 s time-out on the event loop);
- check: the editing agent adds `.kesmo/simulator/check.sh`, which sleeps 100 s; explore then runs the real check.

The long step's process has `marker(pid)` of this process among its arguments. Before the long step the
driver prints "waiting: STEP" on the standard error it was started with (the job's --quiet silences the rest).
With SIGNAL (a name, e.g. SIGHUP) that signal is ignored first, as `nohup` does.
"""

import os
import signal
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "scripts")]

import demo  # noqa: E402  (the canned analyses fit examples/explore.json)
import run_operation  # noqa: E402

from kesmo_agent_backend.optimizer import apis, components, schemas  # noqa: E402

_STDERR = os.fdopen(os.dup(2), "w")


def marker(pid: int) -> str:
    """A word that only this driver's long step has among its arguments (a file name, or sleep's seconds)."""
    return f"100.{pid}"


def announce(step: str) -> None:
    print(f"waiting: {step}", file=_STDERR, flush=True)


async def structure_via_shell(*, workspace_path, prompt, model):
    os.mkfifo(Path(workspace_path) / marker(os.getpid()))
    announce("shell")
    components._run_read_only_shell_command(workspace_path, f"cat {marker(os.getpid())}", 120_000)
    raise AssertionError("the shell command ended")


async def structure(*, workspace_path, prompt, model):
    return components.StructureAnalysisAgentResult(schemas.StructureAnalysisSchema(**demo._STRUCTURE))


async def failure(*, prompt, model):
    return components.FailureAnalysisAgentResult(schemas.FailureAnalysisSchema(**demo._FAILURE))


async def diagnosis(*, workspace_path, prompt, model):
    return components.ExploreDiagnosisAgentResult(schemas.ExploreDiagnosisSchema(**demo._DIAGNOSIS))


async def editor_adding_a_slow_check(*, workspace_path, prompt, model):
    check = Path(workspace_path) / ".kesmo" / "simulator" / "check.sh"
    check.parent.mkdir(parents=True)
    check.write_text(f"sleep {marker(os.getpid())}\n")
    announce("check")
    return "added a simulator check"


if __name__ == "__main__":
    step = sys.argv[1]
    if len(sys.argv) > 2:
        signal.signal(signal.Signals[sys.argv[2]], signal.SIG_IGN)
    if step == "shell":
        apis._run_structure_analysis_agent = structure_via_shell
    else:
        apis._run_structure_analysis_agent = structure
        apis._run_failure_analysis_agent = failure
        apis._run_explore_diagnosis_agent = diagnosis
        apis._run_editing_agent = editor_adding_a_slow_check
    sys.exit(run_operation.run_main(["--quiet", "explore", str(ROOT / "examples" / "explore.json")]))
