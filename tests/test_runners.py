"""The agent runners, end to end through the real Agents SDK against the scripted model service."""

import asyncio
import inspect
import json
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from kesmo_agent_backend.optimizer import components
from support.model_service import create_file, http_error, message, shell_call, update_file

STRUCTURE = (
    "You analyze the runtime structure of an agent for optimizer planning and review. Inspect the local workspace "
    "and grounding files before making claims about agent identity or runtime path. Use shell only for read-only "
    "workspace inspection. Do not edit code. Your final response must be valid JSON matching the requested "
    "structure-analysis schema."
)
FAILURE = (
    "You analyze optimizer failure evidence before planning. Do not inspect files. Web search is optional and "
    "should only be used when a concrete open question depends on external provider, API, SDK, framework, model, "
    "or library behavior. Stay local-first, and do not search if the local evidence is already enough. Your final "
    "response must be valid JSON matching the requested failure-analysis schema."
)
PLANNER = (
    "You are planning a generalizable optimizer fix. Use the precomputed structure and failure analysis artifacts "
    "as your primary evidence. Inspect the local workspace and grounding files only when needed to validate a "
    "specific target area before making product-identity or solution-class assumptions. Use a small number of "
    "focused shell commands, then stop inspecting and produce the diagnosis. Do not loop through alternate shell "
    "attempts once the active path and target files are sufficiently grounded. Web search is optional and should "
    "only be used when choosing between plausible plans requires confirming external API, SDK, provider, model, "
    "framework, or versioned-library behavior. Do not use web search for broad research or generic idea "
    "generation. Use shell only for read-only workspace inspection. Do not edit code. Your final response must be "
    "valid JSON matching the requested diagnosis schema."
)
EXPLORER = (
    "You are a code-editing agent improving an existing Python codebase based on run evidence. Inspect the "
    "relevant files before editing them, and localize the exercised path before you patch anything. Use shell "
    "only for read-only workspace inspection, and prefer focused commands like rg, find, cat, sed, ls, pwd, grep, "
    "head, tail, and wc over broad exploratory command chains. Only edit files that are necessary for the already "
    "chosen plan. Keep changes minimal, local, and on the exercised path. If you cannot verify that the chosen "
    "mechanism is actually consumed on the real simulator/runtime/agent path, make no code changes and explain "
    "the blocker instead. After editing, re-read the changed files and verify the final code still matches the "
    "chosen plan and exercised-path reasoning. Web search is optional and should only be used as a last-mile "
    "implementation aid for exact external API or SDK details required by the already chosen plan. Do not use "
    "web search for broad research, rediagnosis, or to change strategy. Use apply_patch for all file "
    "modifications. Do not run tests. After you finish editing, your final response must be a short plain-text "
    "change summary that says what changed, why it is on the exercised path, and why that path should consume it."
)
ANCHOR = (
    "You are a code reviewer for optimizer-generated changes. Use a small number of focused shell commands, then "
    "stop inspecting and produce the review. Use shell only for read-only inspection of the edited workspace. Do "
    "not edit files. Your final response must be valid JSON matching the requested review schema."
)
REGRESSION = (
    "You are a final regression reviewer for optimizer-generated changes. Use a small number of focused shell "
    "commands, then stop inspecting and produce the review. Use shell only for read-only inspection of the edited "
    "workspace. Do not edit files. Your final response must be valid JSON matching the requested regression "
    "review schema."
)
SELECTOR = (
    "You are selecting high-signal regression environments for an optimizer candidate. Inspect the local "
    "workspace and grounding files before deciding what broader checks matter. Use shell only for read-only "
    "workspace inspection. Do not edit code. Your final response must be valid JSON matching the requested "
    "regression target selection schema."
)
REPORTER = (
    "You write the final human-facing optimizer report after accepted changes are known. Do not inspect files or "
    "use tools. Your final response must be valid JSON matching the requested report schema."
)
COMPACTOR = (
    "You compact optimizer memory managed sections. Do not inspect files or use tools. Your final response must "
    "be valid JSON matching the requested compaction schema."
)

REVIEWED = {
    "status": "reviewed",
    "passed": True,
    "notes": "looks right",
    "mechanism_verdict": "confirmed",
    "capability_authenticity": "authentic_improvement",
    "authenticity_rationale": "uses the real path",
    "acceptance_basis": "anchor_only",
}


def _check_structure(result):
    assert type(result).__name__ == "StructureAnalysisAgentResult" and result.parse_error == ""
    assert result.structure_analysis.agent_identity == "a bot"


def _check_failure(result):
    assert type(result).__name__ == "FailureAnalysisAgentResult" and result.parse_error == ""
    assert result.analysis.diagnosed_issue_summary == "it forgets"


def _check_diagnosis(result):
    assert type(result).__name__ == "ExploreDiagnosisAgentResult" and result.parse_error == ""
    assert result.diagnosis.diagnosed_issue_summary == "nothing to change"


def _check_editing(result):
    assert result == "  Changed a.txt.\n"  # blanks around the summary stay


def _check_anchor(result):
    assert type(result).__name__ == "ReviewAnchorOutputSchema"
    assert (result.status, result.passed, result.notes) == ("reviewed", True, "looks right")


def _check_regression(result):
    assert type(result).__name__ == "ReviewRegressionAgentResult" and result.parse_error == ""
    assert result.review.status == "reviewed" and result.review.passed is True


def _check_selection(result):
    assert type(result).__name__ == "RegressionTargetSelectionAgentResult" and result.parse_error == ""
    assert result.selection.status == "selected"
    assert [s.environment_path for s in result.selection.selections] == ["envs/a"]


def _check_report(result):
    assert type(result).__name__ == "OptimizationReportAgentResult" and result.parse_error == ""
    assert (result.report.title, result.report.summary) == ("T", "S")


def _check_compaction(result):
    assert type(result).__name__ == "MemoryCompactionOutputSchema"
    assert result.status == "compacted" and result.failure_reason == ""


# runner, agent name, instructions, tool types in request order, workspace role, final answer, check
ROLES = [
    (
        "_run_structure_analysis_agent",
        "optimizer_structure_analyst",
        STRUCTURE,
        ["shell"],
        True,
        '```json\n{"agent_identity": "a bot"}\n```',
        _check_structure,
    ),
    (
        "_run_failure_analysis_agent",
        "optimizer_failure_analyst",
        FAILURE,
        ["web_search"],
        False,
        '{"diagnosed_issue_summary": "it forgets"}',
        _check_failure,
    ),
    (
        "_run_explore_diagnosis_agent",
        "optimizer_explore_planner",
        PLANNER,
        ["shell", "web_search"],
        True,
        '{"diagnosed_issue_summary": "nothing to change"}',
        _check_diagnosis,
    ),
    (
        "_run_editing_agent",
        "optimizer_explorer",
        EXPLORER,
        ["shell", "web_search", "apply_patch"],
        True,
        "  Changed a.txt.\n",
        _check_editing,
    ),
    (
        "_run_review_anchor_agent",
        "optimizer_anchor_reviewer",
        ANCHOR,
        ["shell"],
        True,
        json.dumps(REVIEWED),
        _check_anchor,
    ),
    (
        "_run_review_regression_agent",
        "optimizer_regression_reviewer",
        REGRESSION,
        ["shell"],
        True,
        json.dumps(REVIEWED),
        _check_regression,
    ),
    (
        "_run_regression_target_selection_agent",
        "optimizer_regression_selector",
        SELECTOR,
        ["shell"],
        True,
        '{"selections": [{"environment_path": "envs/a"}]}',
        _check_selection,
    ),
    (
        "_run_optimization_report_agent",
        "optimizer_result_reporter",
        REPORTER,
        [],
        False,
        '{"title": "T", "summary": "S"}',
        _check_report,
    ),
    (
        "_run_memory_compaction_agent",
        "optimizer_memory_compactor",
        COMPACTOR,
        [],
        False,
        '{"managed_sections": []}',
        _check_compaction,
    ),
]
# What the SDK sends for our three tools.
TOOL_PARAMS = {
    "shell": {"type": "shell", "environment": {"type": "local"}},
    "web_search": {
        "type": "web_search",
        "filters": None,
        "user_location": None,
        "search_context_size": "medium",
        "external_web_access": True,
    },
    "apply_patch": {"type": "apply_patch"},
}
RUNNERS = [role[0] for role in ROLES]
WORKSPACE_RUNNERS = [role[0] for role in ROLES if role[4]]
TOOL_LESS = {"_run_optimization_report_agent", "_run_memory_compaction_agent"}


@pytest.fixture
def shell_roots(monkeypatch):
    """Records the root that every shell executor is built on (the module's own factory still builds it)."""
    real = components._shell_executor_factory
    roots = []

    def factory(workspace_root):
        roots.append(workspace_root)
        return real(workspace_root)

    monkeypatch.setattr(components, "_shell_executor_factory", factory)
    return roots


@pytest.fixture
def workspace(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    (root / "a.txt").write_text("one\ntwo\n")
    return root


def _request(commands, timeout_ms=None):
    return SimpleNamespace(data=SimpleNamespace(action=SimpleNamespace(commands=commands, timeout_ms=timeout_ms)))


def _call(runner, **kwargs):
    return asyncio.run(getattr(components, runner)(**kwargs))


@pytest.mark.parametrize("runner, name, instructions, tools, has_workspace, answer, check", ROLES, ids=RUNNERS)
def test_each_role_runs_once(
    model_service, shell_roots, workspace, runner, name, instructions, tools, has_workspace, answer, check
):
    replies = []
    if has_workspace:
        replies.append(shell_call(["ls", "cat ../secret"]))
    if "apply_patch" in tools:
        replies.append([update_file("a.txt", "@@\n one\n-two\n+three\n"), create_file("sub/new.txt", "+hello\n")])
    replies.append(message(answer))
    model_service.script(*replies)
    kwargs = {"prompt": f"prompt for {name}", "model": "gpt-test"}
    if has_workspace:
        kwargs["workspace_path"] = workspace

    check(_call(runner, **kwargs))

    assert model_service.remaining == 0 and model_service.unexpected == []
    for request in model_service.requests:
        assert request["instructions"] == instructions
        assert request["model"] == "gpt-test"
        assert request["text"]["verbosity"] == "low"
        assert request.get("tools", []) == [TOOL_PARAMS[kind] for kind in tools]
        assert request["input"][0] == {"role": "user", "content": f"prompt for {name}"}
    if has_workspace:
        # The shell call went through the executor built on the workspace root, and its reply reached the model.
        assert shell_roots == [workspace.resolve()]
        (output,) = model_service.input_items("shell_call_output", request=1)
        assert output["output"][0]["outcome"] == {"type": "exit", "exit_code": 0}
        assert output["output"][0]["stdout"] == (
            "$ ls\na.txt\n[exit_code=0]\n\nRejected shell command: unsafe token '../secret'."
        )
    else:
        assert shell_roots == []
    if "apply_patch" in tools:
        outputs = model_service.input_items("apply_patch_call_output", request=2)
        assert [o["output"] for o in outputs] == ["Updated a.txt", "Created sub/new.txt"]
        assert (workspace / "a.txt").read_text() == "one\nthree\n"
        assert (workspace / "sub" / "new.txt").read_text() == "hello"


@pytest.mark.parametrize("runner", RUNNERS)
def test_model_defaults_to_the_value_at_creation(model_service, shell_roots, workspace, monkeypatch, runner):
    assert inspect.iscoroutinefunction(getattr(components, runner))
    monkeypatch.setattr(components, "DEFAULT_EXPLORE_MODEL", "gpt-rebound")
    model_service.script(message("{}"))
    kwargs = {"prompt": "p"}
    if runner in WORKSPACE_RUNNERS:
        kwargs["workspace_path"] = workspace
    _call(runner, **kwargs)
    assert model_service.requests[0]["model"] == "gpt-5.4"


def test_signatures_are_keyword_only():
    shared = inspect.signature(components._run_shell_json_agent)
    assert list(shared.parameters) == ["workspace_path", "prompt", "model", "name", "instructions", "max_turns"]
    assert all(p.kind is p.KEYWORD_ONLY and p.default is p.empty for p in shared.parameters.values())
    for runner in RUNNERS:
        params = inspect.signature(getattr(components, runner)).parameters
        expected = (["workspace_path"] if runner in WORKSPACE_RUNNERS else []) + ["prompt", "model"]
        assert list(params) == expected
        assert all(p.kind is p.KEYWORD_ONLY for p in params.values())
        assert params["model"].default == "gpt-5.4"
    with pytest.raises(TypeError):
        components._run_structure_analysis_agent(Path("."), "p")


def test_shared_runner_requires_model(workspace):
    with pytest.raises(TypeError):
        components._run_shell_json_agent(
            workspace_path=workspace, prompt="p", name="n", instructions="i", max_turns=3
        )


def test_shared_runner_returns_the_answer_as_given(model_service, shell_roots, workspace):
    model_service.script(message("  not JSON at all \n"))
    text = asyncio.run(
        components._run_shell_json_agent(
            workspace_path=str(workspace), prompt="p", model="m", name="custom", instructions="do it", max_turns=3
        )
    )
    assert text == "  not JSON at all \n"
    request = model_service.requests[0]
    assert (request["instructions"], request["model"]) == ("do it", "m")
    assert shell_roots == [workspace.resolve()]  # a text path, resolved into a Path for the tool


# ---- errors reach the awaiting caller ----------------------------------------------------------------------


def test_turn_limit_reaches_the_caller(model_service, shell_roots, workspace):
    from agents.exceptions import MaxTurnsExceeded

    model_service.script(*[shell_call(["ls"]) for _ in range(31)])
    with pytest.raises(MaxTurnsExceeded):
        _call("_run_structure_analysis_agent", workspace_path=workspace, prompt="p")
    assert len(model_service.requests) == 30


@pytest.mark.parametrize("runner", ["_run_review_anchor_agent", "_run_memory_compaction_agent"])
def test_model_service_error_reaches_the_caller(model_service, shell_roots, workspace, runner):
    import openai

    model_service.script(http_error(400, "model refused"))
    kwargs = {"prompt": "p"}
    if runner in WORKSPACE_RUNNERS:
        kwargs["workspace_path"] = workspace
    with pytest.raises(openai.BadRequestError, match="model refused"):
        _call(runner, **kwargs)


@pytest.mark.parametrize("runner", RUNNERS + ["_run_shell_json_agent"])
def test_missing_sdk_fails_the_awaiting_call(monkeypatch, workspace, runner):
    monkeypatch.setitem(sys.modules, "agents", None)
    kwargs = {"prompt": "p"}
    if runner in WORKSPACE_RUNNERS or runner == "_run_shell_json_agent":
        kwargs["workspace_path"] = workspace
    if runner == "_run_shell_json_agent":
        kwargs.update(model="m", name="n", instructions="i", max_turns=3)
    coro = getattr(components, runner)(**kwargs)  # calling imports nothing yet
    with pytest.raises(ImportError):
        asyncio.run(coro)


def test_cancellation_reaches_the_run(monkeypatch):
    import agents

    started, cancelled = asyncio.Event(), []

    async def run(agent, **kwargs):
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.append(agent.name)
            raise

    monkeypatch.setattr(agents.Runner, "run", run)

    async def main():
        task = asyncio.create_task(components._run_memory_compaction_agent(prompt="p"))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert cancelled == ["optimizer_memory_compactor"]


def test_a_workspace_that_cannot_be_resolved_reaches_the_caller(model_service, tmp_path):
    loop = tmp_path / "loop"
    loop.symlink_to(loop)
    with pytest.raises(RuntimeError):
        _call("_run_regression_target_selection_agent", workspace_path=loop, prompt="p")
    assert model_service.requests == []


# ---- tools and their errors inside a run -------------------------------------------------------------------


def test_tool_errors_go_back_to_the_model(model_service, workspace):
    model_service.script(
        shell_call(["cat 'a"]),
        create_file("../outside.txt", "+x\n"),
        message("gave up"),
    )
    assert _call("_run_editing_agent", workspace_path=workspace, prompt="p") == "gave up"
    (shell_output,) = model_service.input_items("shell_call_output", request=1)
    assert shell_output["output"][0]["outcome"] == {"type": "exit", "exit_code": 1}  # how a failure shows
    assert shell_output["output"][0]["stdout"] == "No closing quotation"  # the tokenizer's ValueError
    (patch_output,) = model_service.input_items("apply_patch_call_output", request=2)
    assert patch_output["status"] == "failed"
    assert patch_output["output"] == "Workspace path escapes root: ../outside.txt"
    assert not (workspace.parent / "outside.txt").exists()


def test_a_base_exception_in_a_tool_reaches_the_caller(model_service, monkeypatch, workspace):
    class Stop(BaseException):
        pass

    def factory(workspace_root):
        def _executor(request):
            raise Stop("halt")

        return _executor

    monkeypatch.setattr(components, "_shell_executor_factory", factory)
    model_service.script(shell_call(["ls"]), message("{}"))
    with pytest.raises(Stop):
        _call("_run_review_regression_agent", workspace_path=workspace, prompt="p")


@pytest.mark.parametrize("form", ["relative", "symlink"])
def test_tools_get_the_resolved_workspace(model_service, shell_roots, monkeypatch, tmp_path, workspace, form):
    editors = []
    editor_class = components._WorkspaceApplyPatchEditor

    def make_editor(workspace_root):
        editors.append(workspace_root)
        return editor_class(workspace_root)

    monkeypatch.setattr(components, "_WorkspaceApplyPatchEditor", make_editor)
    monkeypatch.chdir(tmp_path)
    if form == "symlink":
        (tmp_path / "link").symlink_to(workspace, target_is_directory=True)
        given = Path("link")
    else:
        given = Path("ws")
    model_service.script(shell_call(["ls"]), create_file("b.txt", "+b\n"), message("done"))
    assert _call("_run_editing_agent", workspace_path=given, prompt="p") == "done"
    assert shell_roots == [workspace.resolve()] and editors == [workspace.resolve()]
    assert (workspace / "b.txt").read_text() == "b"


# ---- the agent definition and the run result, with a substituted Runner ------------------------------------


class _Recorder:
    """Stands in for `agents.Agent` and `agents.Runner.run`: records what a runner passes and returns a run
    result of the test's choosing."""

    def __init__(self, monkeypatch, result):
        import agents

        self.agents = []
        self.runs = []
        real_agent = agents.Agent

        def agent(**kwargs):
            self.agents.append(kwargs)
            return real_agent(**kwargs)

        async def run(agent, *args, **kwargs):
            self.runs.append((agent, args, kwargs))
            return result

        monkeypatch.setattr(agents, "Agent", agent)
        monkeypatch.setattr(agents.Runner, "run", run)


def _kwargs_for(runner, workspace):
    kwargs = {"prompt": "the prompt"}
    if runner in WORKSPACE_RUNNERS:
        kwargs["workspace_path"] = workspace
    return kwargs


@pytest.mark.parametrize("runner", RUNNERS)
def test_agent_definition_and_turn_limit(monkeypatch, shell_roots, workspace, runner):
    from agents import ApplyPatchTool, ModelSettings, ShellTool, WebSearchTool

    recorder = _Recorder(monkeypatch, SimpleNamespace(final_output="{}"))
    _call(runner, **_kwargs_for(runner, workspace))
    (definition,) = recorder.agents
    expected_keys = ["name", "instructions", "model", "model_settings"]
    if runner not in TOOL_LESS:
        expected_keys.append("tools")
    assert list(definition) == expected_keys
    assert definition["model"] == "gpt-5.4"
    assert definition["model_settings"] == ModelSettings(verbosity="low")
    kinds = [type(tool) for tool in definition.get("tools", [])]
    assert kinds == {
        "_run_failure_analysis_agent": [WebSearchTool],
        "_run_explore_diagnosis_agent": [ShellTool, WebSearchTool],
        "_run_editing_agent": [ShellTool, WebSearchTool, ApplyPatchTool],
    }.get(runner, [] if runner in TOOL_LESS else [ShellTool])
    (agent, args, kwargs) = recorder.runs[0]
    assert agent.name == definition["name"] and args == ()
    assert kwargs == {"input": "the prompt", "max_turns": 8 if runner in TOOL_LESS else 30}


MISSING = object()


def _result(final_output):
    return SimpleNamespace() if final_output is MISSING else SimpleNamespace(final_output=final_output)


@pytest.mark.parametrize(
    "final_output, text", [(MISSING, ""), (None, ""), (5, "5"), ("  as is ", "  as is ")], ids=repr
)
@pytest.mark.parametrize("runner", ["_run_shell_json_agent", "_run_editing_agent"])
def test_text_runners_read_final_output(monkeypatch, shell_roots, workspace, runner, final_output, text):
    _Recorder(monkeypatch, _result(final_output))
    kwargs = {"workspace_path": workspace, "prompt": "p"}
    if runner == "_run_shell_json_agent":
        kwargs.update(model="m", name="n", instructions="i", max_turns=3)
    assert _call(runner, **kwargs) == text


EMPTY_RESULTS = {
    "_run_structure_analysis_agent": lambda r: r.parse_error == "empty structure analysis output",
    "_run_failure_analysis_agent": lambda r: r.parse_error == "empty failure analysis output",
    "_run_explore_diagnosis_agent": lambda r: r.parse_error == "empty diagnosis output",
    "_run_review_anchor_agent": lambda r: (r.status, r.failure_reason) == ("review_failed", "empty review output"),
    "_run_review_regression_agent": lambda r: r.parse_error == "empty regression review output",
    "_run_regression_target_selection_agent": lambda r: r.parse_error
    == "empty regression target selection output",
    "_run_optimization_report_agent": lambda r: r.parse_error == "empty optimization report output",
    "_run_memory_compaction_agent": lambda r: (r.status, r.failure_reason)
    == ("compaction_failed", "empty memory compaction output"),
}


@pytest.mark.parametrize("final_output", [MISSING, None], ids=["missing", "none"])
@pytest.mark.parametrize("runner", list(EMPTY_RESULTS))
def test_no_final_output_is_an_empty_answer(monkeypatch, shell_roots, workspace, runner, final_output):
    _Recorder(monkeypatch, _result(final_output))
    assert EMPTY_RESULTS[runner](_call(runner, **_kwargs_for(runner, workspace)))


def test_parsers_get_the_final_output_unconverted(monkeypatch, shell_roots, workspace):
    seen = []
    monkeypatch.setattr(components, "_parse_failure_analysis_output", lambda output: seen.append(output) or "f")
    monkeypatch.setattr(components, "_parse_memory_compaction_output", lambda output: seen.append(output) or "m")
    monkeypatch.setattr(components, "_parse_review_anchor_output", lambda output: seen.append(output) or "a")
    answer = {"not": "text"}
    _Recorder(monkeypatch, _result(answer))
    assert _call("_run_failure_analysis_agent", prompt="p") == "f"
    assert _call("_run_memory_compaction_agent", prompt="p") == "m"
    # The workspace roles go through the shared runner, which hands on text.
    assert _call("_run_review_anchor_agent", workspace_path=workspace, prompt="p") == "a"
    assert seen[0] is answer and seen[1] is answer and seen[2] == str(answer)


def test_workspace_roles_go_through_the_shared_runner(monkeypatch, workspace):
    calls = []

    async def shared(**kwargs):
        calls.append(kwargs)
        return '{"status": "review_failed", "failure_reason": "no evidence"}'

    monkeypatch.setattr(components, "_run_shell_json_agent", shared)
    result = _call("_run_review_anchor_agent", workspace_path=workspace, prompt="p", model="x")
    assert (result.status, result.failure_reason) == ("review_failed", "no evidence")
    assert calls == [
        {
            "workspace_path": workspace,
            "prompt": "p",
            "model": "x",
            "name": "optimizer_anchor_reviewer",
            "instructions": ANCHOR,
            "max_turns": 30,
        }
    ]
