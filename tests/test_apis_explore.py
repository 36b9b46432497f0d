"""`explore` end to end with substituted agents: every exit, the workspace's lifetime, the simulator check."""

import asyncio
import gc
import hashlib
import inspect
import os
import tempfile
import time
import types
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s
from kesmo_agent_backend.optimizer import apis
from support.procs import distinctive_seconds, processes_running


PREFIX = "kesmo-opt-explore-"
STRUCTURE_PROMPT, FAILURE_PROMPT, DIAGNOSIS_PROMPT, IMPLEMENTATION_PROMPT = (
    "structure prompt",
    "failure prompt",
    "diagnosis prompt",
    "implementation prompt",
)


def good_structure():
    return s.StructureAnalysisSchema(
        summary="Billing support agent.",
        active_runtime_path="agent/main.py",
        active_path_basis=["entry point"],
        in_path_files_or_areas=["agent/main.py"],
    )


def good_failure():
    return s.FailureAnalysisSchema(diagnosed_issue_summary="Lookups time out.", mechanism_class="tool_timeout")


def good_diagnosis(**plan):
    fields = dict(plan_summary="Retry the lookup once.")
    fields.update(plan)
    return s.ExploreDiagnosisSchema(
        diagnosed_issue_summary="Lookups time out.",
        capability_authenticity="authentic_improvement",
        authenticity_rationale="The real tool path gets the retry.",
        chosen_plan=s.ExploreCandidatePlanSchema(**fields),
    )


def snapshot(extra=()):
    files = [("agent/main.py", "print('hi')\n"), (".kesmo/simulator/src/sim.py", "SIM = 1\n"), *extra]
    return s.CodeSnapshot(
        root_path="/code",
        files=[
            s.CodeFileEntry(path=p, content=t, size_bytes=len(t.encode()), content_hash=hashlib.sha256(t.encode()).hexdigest())
            for p, t in files
        ],
        summary=s.CodeSnapshotSummary(
            captured_file_count=len(files),
            skipped_file_count=0,
            captured_total_bytes=sum(len(t.encode()) for _, t in files),
        ),
    )


def explore_input(extra_files=(), runs=None):
    if runs is None:
        runs = [{"learning_environment_path": "env/a"}, {"learning_environment_path": "env/b"}]
    return s.ExploreInputSchema(code_snapshot=snapshot(extra_files), runs=runs)


def edit_main(workspace):
    (workspace / "agent" / "main.py").write_text("print('retry')\n")
    return "  Added a retry.\n"


class Agents:
    """The substituted prompt builders and agents of one test; records what the operation passed them."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.workspaces = []
        self.seen_files = {}
        self.structure = c.StructureAnalysisAgentResult(structure_analysis=good_structure(), parse_error="")
        self.failure = c.FailureAnalysisAgentResult(analysis=good_failure(), parse_error="")
        self.diagnosis = c.ExploreDiagnosisAgentResult(diagnosis=good_diagnosis(), parse_error="")
        self.edit = edit_main
        self.before_structure = None
        self.prompt_args = {}
        for name, text in [
            ("_build_explore_structure_analysis_prompt", STRUCTURE_PROMPT),
            ("_build_failure_analysis_prompt", FAILURE_PROMPT),
            ("_build_explore_diagnosis_prompt", DIAGNOSIS_PROMPT),
            ("_build_explore_implementation_prompt", IMPLEMENTATION_PROMPT),
        ]:
            monkeypatch.setattr(apis, name, self._builder(name, text))
        monkeypatch.setattr(apis, "_run_structure_analysis_agent", self.run_structure)
        monkeypatch.setattr(apis, "_run_failure_analysis_agent", self.run_failure)
        monkeypatch.setattr(apis, "_run_explore_diagnosis_agent", self.run_diagnosis)
        monkeypatch.setattr(apis, "_run_editing_agent", self.run_editor)

    def _builder(self, name, text):
        def build(*args):
            self.calls.append(name)
            self.prompt_args[name] = args
            return text

        return build

    def _record(self, role, kwargs, prompt):
        assert kwargs.get("prompt") == prompt
        assert kwargs.get("model") == "gpt-5.4"
        self.calls.append(role)
        workspace = kwargs.get("workspace_path")
        if workspace is not None:
            self.workspaces.append(workspace)
            self.seen_files[role] = sorted(
                str(p.relative_to(workspace)) for p in Path(workspace).rglob("*") if p.is_file()
            )
        return workspace

    async def run_structure(self, **kwargs):
        self._record("structure", kwargs, STRUCTURE_PROMPT)
        if self.before_structure:
            await self.before_structure()
        return self.structure

    async def run_failure(self, **kwargs):
        assert "workspace_path" not in kwargs
        self._record("failure", kwargs, FAILURE_PROMPT)
        return self.failure

    async def run_diagnosis(self, **kwargs):
        self._record("diagnosis", kwargs, DIAGNOSIS_PROMPT)
        return self.diagnosis

    async def run_editor(self, **kwargs):
        workspace = self._record("editor", kwargs, IMPLEMENTATION_PROMPT)
        return self.edit(Path(workspace))


@pytest.fixture
def tmp_root(tmp_path, monkeypatch):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def agents(monkeypatch, tmp_root):
    return Agents(monkeypatch)


def run(data):
    return asyncio.run(apis.explore(data))


def assert_default(record, cls):
    assert record.model_dump() == cls().model_dump()


# ---- the boundary -----------------------------------------------------------------------------------------


def test_explore_is_a_coroutine_function_with_one_argument(tmp_root):
    assert inspect.iscoroutinefunction(apis.explore)
    data = explore_input()
    for args, kwargs in [((), {}), ((data, data), {}), ((), {"input": data}), ((data,), {"data": data})]:
        with pytest.raises(TypeError):
            apis.explore(*args, **kwargs)
    coro = apis.explore(data=data)  # created, never awaited: nothing happens
    coro.close()
    assert list(tmp_root.iterdir()) == []


def test_import_fails_without_utils():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.modules['kesmo_agent_backend.optimizer.utils'] = None\n"
        "try:\n"
        "    import kesmo_agent_backend.optimizer.apis\n"
        "except ImportError as e:\n"
        "    print('ImportError')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert result.stdout.strip() == "ImportError", result.stderr


# ---- the successful road --------------------------------------------------------------------------------


def test_applied(agents, tmp_root):
    data = explore_input()
    data_before = data.model_dump()
    out = run(data)
    assert out.status == "applied" and out.failure_reason == ""
    assert out.change_summary == "  Added a retry.\n"  # as the editor gave it
    assert agents.calls == [
        "_build_explore_structure_analysis_prompt",
        "structure",
        "_build_failure_analysis_prompt",
        "failure",
        "_build_explore_diagnosis_prompt",
        "diagnosis",
        "_build_explore_implementation_prompt",
        "editor",
    ]
    files = {f.path: f for f in out.new_code_snapshot.files}
    assert files["agent/main.py"].content == "print('retry')\n"
    assert files["agent/main.py"].status.value == "updated"
    assert out.structure_analysis.model_dump() == good_structure().model_dump()
    assert out.failure_analysis.model_dump() == good_failure().model_dump()
    # the diagnosis went on back-filled from the batch: prompts and output see the completed plan
    plan = out.diagnosis.chosen_plan
    assert plan.targeted_environment_paths == ["env/a", "env/b"] and plan.deferred_environment_paths == []
    assert plan.target_selection_rationale.startswith("This subset is the best")
    assert agents.prompt_args["_build_explore_implementation_prompt"][1] is out.diagnosis
    # one workspace, with the code and the artifacts in it; gone afterwards; the input untouched
    (workspace,) = set(map(str, agents.workspaces))
    assert Path(workspace).parent == tmp_root and Path(workspace).name.startswith(PREFIX)
    assert not Path(workspace).exists() and list(tmp_root.iterdir()) == []
    seen = agents.seen_files
    assert "agent/main.py" in seen["structure"] and ".kesmo_optimizer/run_summaries.md" in seen["structure"]
    assert ".kesmo_optimizer/grounding/active-path-summary.json" in seen["structure"]
    assert ".kesmo_optimizer/structure_analysis.md" not in seen["structure"]
    assert {".kesmo_optimizer/structure_analysis.json", ".kesmo_optimizer/failure_analysis.json"} <= set(
        seen["diagnosis"]
    )
    assert data.model_dump() == data_before


# ---- every other exit --------------------------------------------------------------------------------------


def structure_unparsed(a):
    a.structure = c.StructureAnalysisAgentResult(
        structure_analysis=s.StructureAnalysisSchema(inconsistency="empty structure analysis output"),
        parse_error="empty structure analysis output",
    )


def structure_fails_check(a):
    record = good_structure()
    record.summary = "  "
    a.structure = c.StructureAnalysisAgentResult(structure_analysis=record, parse_error="")


def failure_unparsed(a):
    message = "invalid failure analysis JSON: Invalid JSON"
    a.failure = c.FailureAnalysisAgentResult(analysis=s.FailureAnalysisSchema(inconsistency=message), parse_error=message)


def diagnosis_unparsed(a):
    a.diagnosis = c.ExploreDiagnosisAgentResult(
        diagnosis=s.ExploreDiagnosisSchema(inconsistency="empty diagnosis output"), parse_error="empty diagnosis output"
    )


def diagnosis_fails_check(a):
    a.diagnosis = c.ExploreDiagnosisAgentResult(diagnosis=good_diagnosis(targeted_environment_paths=["env/zzz"]))


def no_plan(a):
    a.diagnosis = c.ExploreDiagnosisAgentResult(diagnosis=s.ExploreDiagnosisSchema(diagnosed_issue_summary="\n  All fine.  "))


def editor_raises(message):
    def setup(a):
        def edit(workspace):
            (workspace / "agent" / "main.py").write_text("half done")
            raise RuntimeError(message)

        a.edit = edit

    return setup


def editor_no_change(a):
    a.edit = lambda workspace: "Nothing to change."


TARGETED_OUTSIDE = "chosen plan targeted_environment_paths must come from the current batch"

# (setup, status, failure_reason, analyses present (structure, failure, diagnosis), last agent run)
EXITS = [
    (structure_unparsed, "planner_failed", "empty structure analysis output", (1, 0, 0), "structure"),
    (structure_fails_check, "planner_failed", "structure analysis is missing summary", (1, 0, 0), "structure"),
    (failure_unparsed, "no_change", "insufficient grounding: invalid failure analysis JSON: Invalid JSON", (1, 1, 0), "failure"),
    (diagnosis_unparsed, "no_change", "no viable plan identified: empty diagnosis output", (1, 1, 1), "diagnosis"),
    (diagnosis_fails_check, "planner_failed", TARGETED_OUTSIDE, (1, 1, 1), "diagnosis"),
    (no_plan, "no_change", "All fine.", (1, 1, 1), "diagnosis"),
    (editor_raises("tool crashed"), "editor_failed", "tool crashed", (1, 1, 1), "editor"),
    (editor_raises(""), "editor_failed", "", (1, 1, 1), "editor"),
]


@pytest.mark.parametrize("setup, status, reason, present, last", EXITS)
def test_exits_before_the_edit_lands(agents, tmp_root, setup, status, reason, present, last):
    setup(agents)
    data = explore_input()
    out = run(data)
    assert (out.status, out.failure_reason, out.change_summary) == (status, reason, "")
    assert agents.calls[-1] == last
    # the copy of the input snapshot, never the input's own record, and not the edit
    assert out.new_code_snapshot is not data.code_snapshot
    assert out.new_code_snapshot.model_dump() == data.code_snapshot.model_dump()
    for record, cls, filled in zip(
        (out.structure_analysis, out.failure_analysis, out.diagnosis),
        (s.StructureAnalysisSchema, s.FailureAnalysisSchema, s.ExploreDiagnosisSchema),
        present,
    ):
        if not filled:
            assert_default(record, cls)
    assert list(tmp_root.iterdir()) == []


def test_check_failures_are_stored_in_the_tested_record(agents):
    structure_fails_check(agents)
    out = run(explore_input())
    assert out.structure_analysis.inconsistency == "structure analysis is missing summary"
    assert out.structure_analysis is agents.structure.structure_analysis

    agents.calls.clear()
    agents.structure = c.StructureAnalysisAgentResult(structure_analysis=good_structure())
    diagnosis_fails_check(agents)
    out = run(explore_input())
    assert out.diagnosis.inconsistency == TARGETED_OUTSIDE
    assert "editor" not in agents.calls


def test_failed_structure_answer_is_written_before_the_test(agents, monkeypatch):
    structure_unparsed(agents)
    written = []
    real = apis.materialize_structure_analysis_artifacts
    monkeypatch.setattr(
        apis, "materialize_structure_analysis_artifacts", lambda ws, record: (written.append(record), real(ws, record))
    )
    out = run(explore_input())
    assert written == [out.structure_analysis]
    assert out.structure_analysis.inconsistency == "empty structure analysis output"


def test_unparsed_diagnosis_is_back_filled_default(agents):
    diagnosis_unparsed(agents)
    out = run(explore_input())
    assert out.diagnosis.chosen_plan is None and out.diagnosis.inconsistency == "empty diagnosis output"


def test_editor_without_changes(agents):
    editor_no_change(agents)
    data = explore_input()
    out = run(data)
    assert (out.status, out.failure_reason, out.change_summary) == (
        "no_change",
        "editor produced no file changes",
        "Nothing to change.",
    )
    assert all(f.status.value == "unchanged" for f in out.new_code_snapshot.files)
    assert out.diagnosis.chosen_plan is not None


# ---- errors inside the workspace block ------------------------------------------------------------------


def test_writer_error_gives_planner_failed_without_analyses(agents, tmp_root):
    data = explore_input(runs=[{"learning_environment_path": "env/a", "run_result": {"bad": object()}}])
    out = run(data)
    assert out.status == "planner_failed"
    assert out.failure_reason == "Object of type object is not JSON serializable"
    assert agents.calls == ["_build_explore_structure_analysis_prompt"]
    assert_default(out.structure_analysis, s.StructureAnalysisSchema)
    assert out.new_code_snapshot.model_dump() == data.code_snapshot.model_dump()
    assert list(tmp_root.iterdir()) == []


def test_later_error_drops_the_analyses_already_obtained(agents, monkeypatch):
    def broken(snapshot, workspace):
        raise ValueError("cannot read back")

    monkeypatch.setattr(apis, "rebuild_code_snapshot_from_workspace", broken)
    out = run(explore_input())
    assert (out.status, out.failure_reason, out.change_summary) == ("planner_failed", "cannot read back", "")
    assert_default(out.structure_analysis, s.StructureAnalysisSchema)
    assert_default(out.failure_analysis, s.FailureAnalysisSchema)
    assert_default(out.diagnosis, s.ExploreDiagnosisSchema)


class FailingRemoval(tempfile.TemporaryDirectory):
    def cleanup(self):
        super().cleanup()
        raise OSError("removal failed")


def test_removal_failure_replaces_the_result(agents, monkeypatch, tmp_root):
    monkeypatch.setattr(apis, "tempfile", types.SimpleNamespace(TemporaryDirectory=FailingRemoval))
    out = run(explore_input())
    assert (out.status, out.failure_reason) == ("planner_failed", "removal failed")
    assert_default(out.diagnosis, s.ExploreDiagnosisSchema)
    assert list(tmp_root.iterdir()) == []


def test_errors_before_the_workspace_reach_the_host(agents, monkeypatch, tmp_root):
    def broken(data):
        raise LookupError("no prompt")

    monkeypatch.setattr(apis, "_build_explore_structure_analysis_prompt", broken)
    with pytest.raises(LookupError, match="no prompt"):
        run(explore_input())
    with pytest.raises(AttributeError):
        run(None)
    assert list(tmp_root.iterdir()) == []


# ---- stops that are not ordinary errors ---------------------------------------------------------------


def test_cancellation_removes_the_workspace(agents, tmp_root):
    async def main():
        started = asyncio.Event()

        async def hang():
            started.set()
            await asyncio.sleep(3600)

        agents.before_structure = hang
        task = asyncio.create_task(apis.explore(explore_input()))
        await started.wait()
        assert len(list(tmp_root.iterdir())) == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert list(tmp_root.iterdir()) == []


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_pass_after_removal(agents, tmp_root, stop):
    async def raise_stop():
        raise stop()

    agents.before_structure = raise_stop
    with pytest.raises(stop):
        run(explore_input())
    assert list(tmp_root.iterdir()) == []


def test_closing_or_dropping_a_suspended_explore_removes_the_workspace(agents, tmp_root):
    loop = asyncio.new_event_loop()
    try:
        for finish in ("close", "drop"):
            future = loop.create_future()

            async def wait_forever():
                await future

            agents.before_structure = wait_forever
            coro = apis.explore(explore_input())
            assert coro.send(None) is future  # suspended inside the structure analyst
            assert len(list(tmp_root.iterdir())) == 1
            if finish == "close":
                coro.close()
            else:
                del coro
                gc.collect()
            assert list(tmp_root.iterdir()) == []
    finally:
        loop.close()


def test_concurrent_calls_get_their_own_workspaces(agents):
    async def pause():
        await asyncio.sleep(0.01)

    agents.before_structure = pause

    async def main():
        return await asyncio.gather(apis.explore(explore_input()), apis.explore(explore_input()))

    outs = asyncio.run(main())
    assert [o.status for o in outs] == ["applied", "applied"]
    assert len(agents.workspaces) == 6 and len(set(map(str, agents.workspaces))) == 2


def test_finished_and_cancelled_calls_leave_no_frames(agents, tmp_root):
    from kesmo_agent_backend.optimizer import _test_bridge

    async def main():
        for i in range(30):
            agents.before_structure = None if i % 2 else (lambda: asyncio.sleep(3600))
            task = asyncio.create_task(apis.explore(explore_input()))
            await asyncio.sleep(0.001)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

    asyncio.run(main())
    gc.collect()
    assert _test_bridge.live_frames() == 0
    assert list(tmp_root.iterdir()) == []


# ---- the simulator check inside explore ---------------------------------------------------------------------

CHECK = ".kesmo/simulator/check.sh"


def edit_simulator(workspace):
    (workspace / ".kesmo" / "simulator" / "src" / "sim.py").write_text("SIM = 2\n")
    return "Changed the simulator."


def remove_check(workspace):
    (workspace / CHECK).unlink()
    return "Removed the check."


def check_script(body):
    return ((CHECK, body),)


@pytest.mark.parametrize(
    "declares, edit, script, status, reason",
    [
        # a required script that fails: the edit is discarded
        (True, edit_main, "echo incompatible; exit 1\n", "editor_failed", "simulator compatibility check failed: incompatible"),
        (False, edit_simulator, "echo bad >&2; exit 2\n", "editor_failed", "simulator compatibility check failed: bad"),
        (True, edit_main, "exit 0\n", "applied", ""),
        # required by the plan, no script
        (True, edit_main, None, "editor_failed", "simulator compatibility check required but .kesmo/simulator/check.sh is missing"),
        # required only because a simulator file changed, no script: no check
        (False, edit_simulator, None, "applied", ""),
        # the edit removed the script the code had: that removal requires the check it made impossible
        (False, remove_check, "exit 0\n", "editor_failed", "simulator compatibility check required but .kesmo/simulator/check.sh is missing"),
        # a script that is there while nothing requires it is not run
        (False, edit_main, "exit 1\n", "applied", ""),
    ],
)
def test_simulator_check_in_explore(agents, declares, edit, script, status, reason):
    plan = dict(requires_simulator_updates=declares)
    if declares:
        plan["simulator_update_rationale"] = "the contract grows"
    agents.diagnosis = c.ExploreDiagnosisAgentResult(diagnosis=good_diagnosis(**plan))
    agents.edit = edit
    data = explore_input(check_script(script) if script else ())
    out = run(data)
    assert (out.status, out.failure_reason) == (status, reason)
    if status == "editor_failed":
        assert out.change_summary == ""
        assert out.new_code_snapshot.model_dump() == data.code_snapshot.model_dump()
    else:
        assert out.change_summary != ""


def test_simulator_check_runs_on_a_worker_thread_through_the_namespace(agents, monkeypatch):
    import threading

    calls = []

    def fake_check(workspace_path):
        calls.append((threading.current_thread() is threading.main_thread(), Path(workspace_path).name))
        return [False, "fake says no"]

    monkeypatch.setattr(apis, "_run_workspace_simulator_check", fake_check)
    agents.diagnosis = c.ExploreDiagnosisAgentResult(
        diagnosis=good_diagnosis(requires_simulator_updates=True, simulator_update_rationale="x")
    )
    out = run(explore_input(check_script("exit 0\n")))
    assert out.failure_reason == "simulator compatibility check failed: fake says no"
    assert len(calls) == 1 and calls[0][0] is False and calls[0][1].startswith(PREFIX)

    monkeypatch.setattr(apis, "_run_workspace_simulator_check", lambda p: (True, "", "extra"))
    out = run(explore_input(check_script("exit 0\n")))
    assert (out.status, out.failure_reason) == ("planner_failed", "too many values to unpack (expected 2)")


def test_cancelling_during_the_check_kills_the_script(agents, tmp_root):
    # the check runs in namespaces of its own and writes nowhere outside: its processes are found by a
    # distinctive argument
    seconds = distinctive_seconds()
    script = f"sleep {seconds} &\nsetsid sleep {seconds} &\nwait\n"
    agents.diagnosis = c.ExploreDiagnosisAgentResult(
        diagnosis=good_diagnosis(requires_simulator_updates=True, simulator_update_rationale="x")
    )

    async def main():
        task = asyncio.create_task(apis.explore(explore_input(check_script(script))))
        deadline = time.monotonic() + 20
        while len(processes_running(seconds)) < 2:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    started = time.monotonic()
    asyncio.run(main())
    assert time.monotonic() - started < 15
    assert processes_running(seconds) == []
    assert list(tmp_root.iterdir()) == []


# ---- with the real Agents SDK against the scripted model service -------------------------------------------


def test_explore_with_the_real_sdk(model_service, tmp_root):
    import json

    from support.model_service import message, shell_call, update_file

    structure = good_structure().model_dump()
    failure = good_failure().model_dump()
    diagnosis = good_diagnosis().model_dump()
    model_service.script(
        shell_call(["ls .kesmo_optimizer", "cat agent/main.py"]),
        message("```json\n" + json.dumps(structure) + "\n```"),
        message(json.dumps(failure)),
        message(json.dumps(diagnosis)),
        update_file("agent/main.py", "@@\n-print('hi')\n+print('retry')\n"),
        message("Retry added on the exercised path."),
    )
    out = run(explore_input())
    assert model_service.unexpected == [] and model_service.remaining == 0
    assert (out.status, out.failure_reason) == ("applied", "")
    assert out.change_summary == "Retry added on the exercised path."
    files = {f.path: f for f in out.new_code_snapshot.files}
    assert files["agent/main.py"].content == "print('retry')\n"
    assert files["agent/main.py"].status.value == "updated"
    assert out.diagnosis.chosen_plan.targeted_environment_paths == ["env/a", "env/b"]
    (shell_output,) = model_service.input_items("shell_call_output", request=1)
    stdout = shell_output["output"][0]["stdout"]
    assert "run_summaries.md" in stdout and "print('hi')" in stdout
    # every request named the default model; the failure analyst's has no shell tool
    assert {r["model"] for r in model_service.requests} == {"gpt-5.4"}
    failure_request = model_service.requests[2]
    assert [t["type"] for t in failure_request["tools"]] == ["web_search"]
    assert list(tmp_root.iterdir()) == []


def test_a_module_the_agent_creates_at_the_capture_budget_is_in_the_snapshot(model_service, tmp_root):
    import json

    from support.model_service import create_file, message, update_file

    data = explore_input()
    used = sum(f.size_bytes for f in data.code_snapshot.files)
    data.code_snapshot.capture_config = s.CodeSnapshotCaptureConfig(max_total_bytes=used, max_file_bytes=used)
    model_service.script(
        message(json.dumps(good_structure().model_dump())),
        message(json.dumps(good_failure().model_dump())),
        message(json.dumps(good_diagnosis().model_dump())),
        create_file("agent/retry.py", "+def retry(call):\n+    return call()\n"),
        update_file("agent/main.py", "@@\n-print('hi')\n+from agent.retry import retry\n+retry(lambda: print('hi'))\n"),
        message("Lookups retry once."),
    )
    out = run(data)
    assert model_service.unexpected == [] and model_service.remaining == 0
    assert (out.status, out.failure_reason) == ("applied", "")
    files = {f.path: (f.status.value, f.content) for f in out.new_code_snapshot.files}
    assert files["agent/retry.py"] == ("created", "def retry(call):\n    return call()")
    assert files["agent/main.py"][0] == "updated" and "from agent.retry import retry" in files["agent/main.py"][1]
    assert not any(p.startswith(".kesmo_optimizer") for p in files)
    assert out.new_code_snapshot.skipped_files == []


def test_model_is_looked_up_at_each_agent_run(agents, monkeypatch):
    # A model name rebound in the module's namespace while the call runs is the one the next agent run gets.
    models = []
    for name in ["_run_structure_analysis_agent", "_run_failure_analysis_agent", "_run_explore_diagnosis_agent",
                 "_run_editing_agent"]:
        real = getattr(apis, name)

        async def wrapper(_real=real, **kwargs):
            models.append(kwargs["model"])
            monkeypatch.setattr(apis, "DEFAULT_EXPLORE_MODEL", f"model-{len(models)}")
            kwargs["model"] = "gpt-5.4"
            return await _real(**kwargs)

        monkeypatch.setattr(apis, name, wrapper)
    assert run(explore_input()).status == "applied"
    assert models == ["gpt-5.4", "model-1", "model-2", "model-3"]


# ---- workspaces deeper than the interpreter's recursion limit ----------------------------------------------


@pytest.fixture
def few_descriptors():
    # A soft limit of 128 descriptors (a host with most of its 1,024 in use has fewer left): a write or a
    # read-back that holds one per level, or keeps hundreds of folders open, runs out here.
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(128, hard), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def explore_with_paths(model_service, edited, given, summary):
    """An explore turn on an input file at `given` whose editor creates `edited`: applied, with both files."""
    import json

    from support.model_service import create_file, message

    model_service.script(
        message(json.dumps(good_structure().model_dump())),
        message(json.dumps(good_failure().model_dump())),
        message(json.dumps(good_diagnosis().model_dump())),
        create_file(edited, "+x = 1\n"),
        message(summary),
    )
    data = explore_input([(given, "y = 1\n")])
    out = run(data)
    assert model_service.unexpected == [] and model_service.remaining == 0
    assert (out.status, out.failure_reason) == ("applied", "")
    statuses = {f.path: f.status.value for f in out.new_code_snapshot.files}
    assert (statuses[edited], statuses[given]) == ("created", "unchanged")
    return data, out


def test_paths_1200_folders_deep_in_the_input_and_by_the_editor_are_read_back_and_removed(
        model_service, tmp_root, few_descriptors):
    explore_with_paths(model_service, "/".join(["d"] * 1200) + "/x.py", "/".join(["g"] * 1200) + "/y.py",
                       "A deep module.")
    assert list(tmp_root.iterdir()) == []


def test_paths_longer_than_path_max_reach_the_host_and_the_review(model_service, tmp_root, monkeypatch):
    # What explore accepts, the host writes (to a relative folder, as the README does) and a review reads.
    from kesmo_agent_backend.optimizer import utils
    from support.apis_ops import Ops, structure_result

    edited = "/".join(["e" * 199] * 22) + "/x.py"  # 4,404 bytes, by the editor
    given = "/".join(["g" * 199] * 20) + "/" + "g" * 12 + "/y.py"  # 4,017 bytes, in the input
    data, out = explore_with_paths(model_service, edited, given, "A long path.")

    monkeypatch.chdir(tmp_root.parent)
    utils.materialize_code_snapshot(out.new_code_snapshot, "explore-result")
    again = utils.rebuild_code_snapshot_from_workspace(out.new_code_snapshot, "explore-result")
    assert {f.status.value for f in again.files} == {"unchanged"} and len(again.files) == len(out.new_code_snapshot.files)

    ops = Ops(monkeypatch)
    ops.prompt("_build_explore_structure_analysis_prompt")
    ops.prompt("_build_review_anchor_prompt")
    ops.agent("_run_structure_analysis_agent", structure_result())
    ops.agent("_run_review_anchor_agent", s.ReviewAnchorOutputSchema(
        passed=True, decision_summary="keeps it", mechanism_verdict="confirmed",
        capability_authenticity="authentic_improvement", acceptance_basis="anchor_only"))
    review = ops.run("review_anchor", s.ReviewAnchorInputSchema(
        original_code_snapshot=data.code_snapshot, new_code_snapshot=out.new_code_snapshot,
        runs_before=data.runs, runs_after=data.runs, change_summary="A long path.",
        failure_analysis=good_failure()))
    assert (review.status, review.passed) == ("reviewed", True)
    assert "_run_review_anchor_agent" in ops.names()
    ops.assert_no_directory_left()


def test_a_tree_3000_levels_deep_is_removed_with_its_workspace(agents, tmp_root):
    def edit(workspace):
        fd = os.open(workspace, os.O_RDONLY)
        try:
            for _ in range(3000):
                os.mkdir("d", dir_fd=fd)
                deeper = os.open("d", os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = deeper
        finally:
            os.close(fd)
        return edit_main(workspace)

    agents.edit = edit
    out = run(explore_input())
    assert (out.status, out.failure_reason) == ("applied", "")
    assert list(tmp_root.iterdir()) == []


@pytest.mark.parametrize("path", ["/x.py", "p/../x.py", "y" * 256], ids=["absolute", "parent-step", "long-name"])
def test_a_deleted_entry_that_can_name_no_file_is_left_out(agents, path):
    # Neither writing the code nor reading it back stops at it: the edit is reported.
    data = explore_input()
    data.code_snapshot.files.append(s.CodeFileEntry(path=path, content="", size_bytes=0, content_hash="",
                                                    status=s.CodeFileStatus.DELETED))
    out = run(data)
    assert (out.status, out.failure_reason) == ("applied", "")
    assert {f.path: f.status.value for f in out.new_code_snapshot.files} == {
        "agent/main.py": "updated", ".kesmo/simulator/src/sim.py": "unchanged"}


def _skip(path, reason):
    def edit(data):
        data.code_snapshot.skipped_files = [s.SkippedFileEntry(path=path, reason=reason, size_bytes=10 ** 6)]
    return edit


def _deleted_alias(data):
    empty = hashlib.sha256(b"").hexdigest()
    data.code_snapshot.files.append(s.CodeFileEntry(path="./agent/main.py", content="", size_bytes=0,
                                                    content_hash=empty, status=s.CodeFileStatus.DELETED))


@pytest.mark.parametrize("setup, edit, fragments", [
    # The agent never saw the user's file: what it writes there is no edit a host may apply.
    (_skip(".env", "excluded_path"), ("create_file", ".env", "+KEY=guess\n"), ["'.env'", "excluded_path"]),
    (_skip("package-lock.json", "file_too_large"), ("create_file", "package-lock.json", "+{}\n"),
     ["'package-lock.json'", "file_too_large"]),
    # ... nor what it writes beneath it (the user's file would become a folder), however the path is spelled
    (_skip("data.bin", "file_too_large"), ("create_file", "data.bin/x.py", "+x = 1\n"),
     ["'data.bin'", "file_too_large"]),
    (_skip("sub/../.env", "excluded_path"), ("create_file", ".env", "+KEY=guess\n"),
     ["'sub/../.env'", "excluded_path"]),
    # A deleted spelling of a live file is refused before the workspace is written, so no agent runs and
    # an editor that changes nothing cannot come back with an edit.
    (_deleted_alias, None, ["'agent/main.py'", "'./agent/main.py'", "name the same file"]),
], ids=["skipped-excluded", "skipped-too-large", "beneath-skipped", "skipped-parent-step", "deleted-alias"])
def test_snapshot_edges_through_the_real_editor_fail_the_turn(model_service, tmp_root, setup, edit, fragments):
    import json

    from support import model_service as replies

    data = explore_input()
    setup(data)
    if edit:
        kind, path, diff = edit
        model_service.script(*[replies.message(json.dumps(r.model_dump()))
                               for r in (good_structure(), good_failure(), good_diagnosis())],
                             getattr(replies, kind)(path, diff), replies.message("Done."))
    out = run(data)
    assert model_service.unexpected == [] and model_service.remaining == 0
    assert out.status == "planner_failed"
    assert all(fragment in out.failure_reason for fragment in fragments), out.failure_reason
    assert list(tmp_root.iterdir()) == []
