"""The main job with stand-in agents, for the stop-signal tests: `python stop_driver.py STEP [SIGNAL]` runs
`scripts/run.sh --quiet explore examples/explore.json` (the job's own entry point) with the agents replaced
through `apis`' namespace, so that the turn reaches a long step at once:

- shell: the structure analyst runs the real read-only shell on a FIFO that no one writes (the command waits
  for its 120 s time-out on the event loop);
- check: the editing agent adds `.kesmo/simulator/check.sh`, which sleeps 100 s; explore then runs the real check.

Before the long step it prints "waiting: STEP" on standard error. With SIGNAL (a name, e.g. SIGHUP) that
signal is ignored first, as `nohup` does.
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


def announce(step: str) -> None:
    print(f"waiting: {step}", file=sys.stderr, flush=True)


async def structure_via_shell(*, workspace_path, prompt, model):
    os.mkfifo(Path(workspace_path) / "fifo")
    announce("shell")
    components._run_read_only_shell_command(workspace_path, "cat fifo", 120_000)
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
    check.write_text(f"sleep 100.{os.getpid()}\n")  # a command line of this job alone, for the test to look for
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
