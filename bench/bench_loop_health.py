"""Loop health: eight explore turns awaited together on one event loop against the scripted model service
(each turn's agents run ten shell commands in five calls and one patch), against one turn alone. Prints the longest
time the loop was blocked (a ticker task measures it) and the wall-time ratio.

Run: .venv/bin/python bench/bench_loop_health.py
"""

import asyncio
import hashlib
import json
import os
import pathlib
import sys
import time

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


SHELL_CALLS = []  # seconds of each shell tool call (the executor runs on the loop)


def timed_executor_factory(factory):
    def make(root):
        executor = factory(root)

        def timed(request):
            t = time.perf_counter()
            try:
                return executor(request)
            finally:
                SHELL_CALLS.append(time.perf_counter() - t)

        return timed

    return make


async def turns(n):
    SHELL_CALLS.clear()
    longest = 0.0
    done = False

    async def ticker():
        nonlocal longest
        while not done:
            t = time.perf_counter()
            await asyncio.sleep(0)
            longest = max(longest, time.perf_counter() - t)

    tick = asyncio.create_task(ticker())
    started = time.perf_counter()
    outs = await asyncio.gather(*(apis.explore(explore_input()) for _ in range(n)))
    wall = time.perf_counter() - started
    done = True
    await tick
    assert all(o.status == "applied" for o in outs), [(o.status, o.failure_reason) for o in outs]
    return wall, longest, max(SHELL_CALLS)


def main():
    service = StatelessService()
    for name, value in sdk_environment(service).items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    components._shell_executor_factory = timed_executor_factory(components._shell_executor_factory)
    try:
        asyncio.run(turns(1))  # warm-up: imports, the SDK's first client
        one = min(asyncio.run(turns(1))[0] for _ in range(3))
        results = [asyncio.run(turns(TURNS)) for _ in range(3)]
        wall = min(r[0] for r in results)
        longest = min(r[1] for r in results)
        shell = min(r[2] for r in results)
        print(f"{TURNS} explore turns together: {wall * 1e3:.0f} ms wall, {wall / one:.2f}x one turn alone "
              f"({one * 1e3:.0f} ms); longest loop block {longest * 1e3:.1f} ms; longest shell tool call (two "
              f"commands) {shell * 1e3:.1f} ms")
    finally:
        service.close()


if __name__ == "__main__":
    main()
