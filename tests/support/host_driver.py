"""A host on `asyncio.run`, as the README's snippet is, for the stop tests: `python host_driver.py MARK`
awaits one explore turn on examples/explore.json whose structure analyst is the real one, talking to a
scripted model service that asks the SDK's shell tool for `cat MARK.fifo` with a 60 s time-out. `MARK.fifo` is
a FIFO in the workspace that no one writes, so the command waits until it is stopped; the name tells the test
which process is the command's (this one's arguments hold only MARK). Prints "waiting" on standard error
before the agent starts.
"""

import asyncio
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "scripts")]

from scripted_model_service import ModelService, sdk_environment, shell_call  # noqa: E402

from kesmo_agent_backend.optimizer import apis, schemas  # noqa: E402


def main(mark: str) -> None:
    fifo = f"{mark}.fifo"
    service = ModelService().script(shell_call([f"cat {fifo}"], timeout_ms=60_000))
    for name, value in sdk_environment(service).items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    runner = apis._run_structure_analysis_agent

    async def structure(*, workspace_path, prompt, model):
        os.mkfifo(Path(workspace_path) / fifo)
        print("waiting", file=sys.stderr, flush=True)
        return await runner(workspace_path=workspace_path, prompt=prompt, model=model)

    apis._run_structure_analysis_agent = structure
    data = schemas.ExploreInputSchema.model_validate_json((ROOT / "examples" / "explore.json").read_text())
    try:
        output = asyncio.run(apis.explore(data=data))
        print(output.status, output.failure_reason, file=sys.stderr)
    finally:
        service.close()


if __name__ == "__main__":
    main(sys.argv[1])
