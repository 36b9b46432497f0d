"""The anchor review, the regression-environment selection and the regression review, end to end with
substituted agent runs (and prompt builders) on the real artifact writers, checks and back-fill."""

import asyncio
import gc
import inspect
import os
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import components as c, schemas as s
from support.apis_ops import Ops, good_structure, run, snapshot, structure_result

ORIGINAL = snapshot({"agent/main.py": "print('a')\n", "agent/tools.py": "X = 1\n"})
EDITED = snapshot({"agent/main.py": "print('b')\n", "agent/tools.py": "X = 1\n"})

ANCHOR_ARTIFACTS = {
    "agent/main.py",
    "agent/tools.py",
    ".kesmo_optimizer/runs_before.md",
    ".kesmo_optimizer/runs_after.md",
    ".kesmo_optimizer/code_diff.md",
    ".kesmo_optimizer/original_code/agent/main.py",
    ".kesmo_optimizer/grounding.md",
    ".kesmo_optimizer/grounding/active-path-summary.json",
}


def anchor_input(**overrides):
    fields = dict(
        original_code_snapshot=ORIGINAL,
        new_code_snapshot=EDITED,
        runs_before=[run("envs/a"), run("envs/b")],
        runs_after=[run("envs/a", 1.0), run("envs/b", 0.0)],
        change_summary="changed the greeting",
        failure_analysis=s.FailureAnalysisSchema(diagnosed_issue_summary="wrong greeting"),
    )
    fields.update(overrides)
    return s.ReviewAnchorInputSchema(**fields)


def decision(cls=s.ReviewAnchorOutputSchema, **overrides):
    fields = dict(
        passed=True,
        decision_summary="keeps the fix",
        mechanism_verdict="confirmed",
        capability_authenticity="authentic_improvement",
        acceptance_basis="anchor_only",
        notes="fine",
        memory_update_proposals=[s.MemoryUpdateProposalSchema(scope="agent", guidance_claim="g")],
    )
    fields.update(overrides)
    return cls(**fields)


ANCHOR_WRITERS = (
    "materialize_code_snapshot",
    "materialize_review_anchor_run_artifacts",
    "materialize_review_code_artifacts",
    "materialize_grounding_artifacts",
    "materialize_structure_analysis_artifacts",
    "materialize_failure_analysis_artifacts",
)


@pytest.fixture
def ops(monkeypatch):
    return Ops(monkeypatch)


def anchor_ops(ops, structure, review):
    ops.spy(*ANCHOR_WRITERS, "_structure_analysis_semantic_error", "_backfill_review_anchor_targeting")
    ops.prompt("_build_explore_structure_analysis_prompt")
    ops.prompt("_build_review_anchor_prompt")
    ops.agent("_run_structure_analysis_agent", structure)
    ops.agent("_run_review_anchor_agent", review)


def only_fields(record, **expected):
    """The record equals a record of its class built from `expected` alone (every other field default)."""
    assert record.model_dump() == type(record)(**expected).model_dump()


# ---- review_anchor ---------------------------------------------------------------------------------------


def test_anchor_review_success_runs_every_step_in_order(ops):
    data = anchor_input(chosen_plan=s.ExploreCandidatePlanSchema(
        plan_summary="p", targeted_environment_paths=["envs/a"], deferred_environment_paths=["envs/b"]))
    before = data.model_dump()
    review = decision()
    sr = structure_result()
    anchor_ops(ops, sr, review)

    out = ops.run("review_anchor", data)

    assert out is review
    assert out.status == "reviewed"
    assert out.targeted_environment_paths == ["envs/a"] and out.deferred_environment_paths == ["envs/b"]
    assert out.progress_assessment == "Accepted partial progress on the targeted subset."
    assert out.structure_analysis is sr.structure_analysis
    assert ops.names() == [
        "materialize_code_snapshot",
        "materialize_review_anchor_run_artifacts",
        "materialize_review_code_artifacts",
        "materialize_grounding_artifacts",
        "_build_explore_structure_analysis_prompt",
        "_run_structure_analysis_agent",
        "materialize_structure_analysis_artifacts",
        "_structure_analysis_semantic_error",
        "materialize_failure_analysis_artifacts",
        "_build_review_anchor_prompt",
        "_run_review_anchor_agent",
        "_backfill_review_anchor_targeting",
    ]
    # One workspace with the fixed prefix, shared by every writer and both agents, gone afterwards.
    ws = ops.workspaces[0]
    assert ops.prefixes == ["kesmo-opt-review-anchor-"] and ws.name.startswith("kesmo-opt-review-anchor-")
    assert ops.workspaces == [ws, ws]
    assert ANCHOR_ARTIFACTS <= ops.listings[0]
    assert {".kesmo_optimizer/structure_analysis.md", ".kesmo_optimizer/failure_analysis.json"} <= ops.listings[1]
    for name in ANCHOR_WRITERS[1:]:
        assert Path(ops.call(name)[0][0]) == ws
    ops.assert_no_directory_left()

    # Arguments: an edited copy of the snapshot; the runs after the change for the structure analyst.
    (code, where), _ = ops.call("materialize_code_snapshot")
    assert Path(where) == ws and code is not data.new_code_snapshot and code == data.new_code_snapshot
    assert ops.call("materialize_review_code_artifacts")[1] == {
        "original_snapshot": data.original_code_snapshot, "new_snapshot": code}
    assert ops.call("materialize_review_code_artifacts")[1]["new_snapshot"] is code
    ((structure_input,), _) = ops.call("_build_explore_structure_analysis_prompt")
    assert isinstance(structure_input, s.ExploreInputSchema)
    assert structure_input.code_snapshot is code
    assert structure_input.runs == data.runs_after
    assert structure_input.optimizer_scope == s.OptimizerScopeSchema()
    assert structure_input.model_fields_set == {
        "code_snapshot", "runs", "memory_context", "simulator_grounding",
        "active_environment_summaries", "active_environment_documents"}
    assert ops.call("_run_structure_analysis_agent")[1] == {
        "workspace_path": ws, "prompt": "PROMPT _build_explore_structure_analysis_prompt", "model": "gpt-5.4"}
    assert ops.call("_build_review_anchor_prompt")[0] == (data, sr.structure_analysis)
    assert ops.call("_run_review_anchor_agent")[1]["model"] == "gpt-5.4"
    assert ops.call("materialize_failure_analysis_artifacts")[0][1] is data.failure_analysis
    assert data.model_dump() == before


@pytest.mark.parametrize("empty", [[], [run("envs/a")]])
def test_anchor_review_structure_input_takes_runs_after_even_when_empty(ops, empty):
    anchor_ops(ops, structure_result(), decision())
    ops.run("review_anchor", anchor_input(runs_after=empty))
    ((structure_input,), _) = ops.call("_build_explore_structure_analysis_prompt")
    assert structure_input.runs == empty


def test_anchor_review_unparsable_structure_answer(ops):
    sr = structure_result(parse_error="empty structure analysis output")
    anchor_ops(ops, sr, decision())
    out = ops.run("review_anchor", anchor_input())
    only_fields(out, status="review_failed", failure_reason="empty structure analysis output",
                inconsistency="empty structure analysis output",
                structure_analysis=s.StructureAnalysisSchema(inconsistency="empty structure analysis output"))
    assert out.structure_analysis is sr.structure_analysis
    # The unparsable answer's record was written; nothing after the parse test ran.
    assert ops.call("materialize_structure_analysis_artifacts")[0][1] is sr.structure_analysis
    assert ops.names()[-1] == "materialize_structure_analysis_artifacts"
    ops.assert_no_directory_left()


def test_anchor_review_structure_check_failure(ops):
    analysis = good_structure(summary="Sandbox Rejected my commands")
    anchor_ops(ops, structure_result(analysis), decision())
    out = ops.run("review_anchor", anchor_input())
    text = "structure analysis claims local inspection failed despite grounded local artifacts being available"
    assert (out.status, out.failure_reason, out.inconsistency) == ("review_failed", text, text)
    assert out.structure_analysis is analysis and analysis.inconsistency == text
    assert out.passed is False and out.targeted_environment_paths == []
    assert ops.names()[-1] == "_structure_analysis_semantic_error"
    # The artifacts were written before the check and do not show its text.
    assert ops.call("materialize_structure_analysis_artifacts")[0][1] is analysis


def test_anchor_review_unusable_reviewer_answer_is_filled_and_returned(ops):
    review = s.ReviewAnchorOutputSchema(status="review_failed", failure_reason="empty review output",
                                        inconsistency="empty review output")
    sr = structure_result()
    anchor_ops(ops, sr, review)
    out = ops.run("review_anchor", anchor_input())
    assert out is review
    assert (out.status, out.failure_reason, out.inconsistency) == (
        "review_failed", "empty review output", "empty review output")
    # Back-filled from the before-runs batch (no plan), the rejected progress text, the operation's analysis.
    assert out.targeted_environment_paths == ["envs/a", "envs/b"] and out.deferred_environment_paths == []
    assert out.progress_assessment == "The proposed change did not make acceptable progress on the targeted subset."
    assert out.structure_analysis is sr.structure_analysis
    ops.assert_no_directory_left()


@pytest.mark.parametrize("summary", ["reviewer's own view", "   "])
def test_anchor_review_keeps_a_reviewer_analysis_with_a_summary(ops, summary):
    own = s.StructureAnalysisSchema(summary=summary)
    anchor_ops(ops, structure_result(), decision(structure_analysis=own))
    assert ops.run("review_anchor", anchor_input()).structure_analysis is own


@pytest.mark.parametrize("verdicts, reason", [
    (dict(mechanism_verdict="", capability_authenticity=""), "review output is missing mechanism_verdict"),
    (dict(capability_authenticity=""), "review output is missing capability_authenticity"),
])
def test_anchor_review_missing_verdicts_drop_the_decision(ops, verdicts, reason):
    sr = structure_result()
    anchor_ops(ops, sr, decision(**verdicts, progress_assessment="progress"))
    out = ops.run("review_anchor", anchor_input())
    only_fields(out, status="review_failed", failure_reason=reason, structure_analysis=sr.structure_analysis)
    assert out.structure_analysis is sr.structure_analysis
    ops.assert_no_directory_left()


def test_anchor_review_unchecked_when_status_is_not_reviewed(ops):
    review = decision(mechanism_verdict="", capability_authenticity="", failure_reason="reviewer gave up")
    assert review.status == "review_failed"
    anchor_ops(ops, structure_result(), review)
    assert ops.run("review_anchor", anchor_input()) is review


class Unencodable:
    pass


@pytest.mark.parametrize("op", ["review_anchor", "review_regression", "select_regression_environments"])
def test_writer_error_becomes_the_failure_without_agent_runs(ops, op):
    bad = [{"learning_environment_path": "envs/a", "run_result": {"value": Unencodable()}}]
    data = {
        "review_anchor": lambda: anchor_input(runs_before=bad),
        "review_regression": lambda: regression_input(anchor_runs_before=bad),
        "select_regression_environments": lambda: selection_input(batch_runs_before=bad),
    }[op]()
    for name in ("_run_structure_analysis_agent", "_run_review_anchor_agent", "_run_review_regression_agent",
                 "_run_regression_target_selection_agent"):
        ops.agent(name)
    out = ops.run(op, data)
    failed = "selection_failed" if op == "select_regression_environments" else "review_failed"
    only_fields(out, status=failed, failure_reason="Object of type Unencodable is not JSON serializable")
    assert ops.calls == []
    ops.assert_no_directory_left()


@pytest.mark.parametrize("error, text", [
    (RuntimeError("model service unavailable"), "model service unavailable"),
    (KeyError("x"), "'x'"),
    (ValueError(), ""),
])
def test_agent_errors_become_the_failure_reason(ops, error, text):
    anchor_ops(ops, structure_result(), error)
    out = ops.run("review_anchor", anchor_input())
    only_fields(out, status="review_failed", failure_reason=text)
    ops.assert_no_directory_left()


def test_prompt_builder_error_becomes_the_failure(ops):
    anchor_ops(ops, structure_result(), decision())
    ops.prompt("_build_review_anchor_prompt", TypeError("bad prompt input"))
    out = ops.run("review_anchor", anchor_input())
    only_fields(out, status="review_failed", failure_reason="bad prompt input")
    assert "_run_review_anchor_agent" not in ops.names()


class Uncopyable(str):
    def __deepcopy__(self, memo):
        raise RuntimeError("cannot copy")


@pytest.mark.parametrize("op", ["review_anchor", "review_regression"])
def test_snapshot_copy_error_reaches_the_caller_before_any_directory(ops, op):
    edited = EDITED.model_copy(deep=True)
    edited.root_path = Uncopyable("/src")
    data = anchor_input(new_code_snapshot=edited) if op == "review_anchor" else regression_input(
        new_code_snapshot=edited)
    with pytest.raises(RuntimeError, match="cannot copy"):
        ops.run(op, data)
    assert ops.created_dirs == []


@pytest.mark.parametrize("op, prefix", [
    ("review_anchor", "kesmo-opt-review-anchor-"),
    ("review_regression", "kesmo-opt-review-regression-"),
    ("select_regression_environments", "kesmo-opt-regression-selector-"),
])
def test_removal_error_replaces_the_result(ops, op, prefix):
    ops.fail_removal(PermissionError("cannot remove workspace"))
    anchor_ops(ops, structure_result(), decision())
    ops.prompt("_build_review_regression_prompt")
    ops.agent("_run_review_regression_agent", c.ReviewRegressionAgentResult(review=decision(s.ReviewRegressionOutputSchema)))
    ops.prompt("_build_regression_target_selection_prompt")
    ops.agent("_run_regression_target_selection_agent",
              c.RegressionTargetSelectionAgentResult(selection=s.RegressionTargetSelectionOutputSchema()))
    data = {"review_anchor": anchor_input, "review_regression": regression_input,
            "select_regression_environments": selection_input}[op]()
    out = ops.run(op, data)
    failed = "selection_failed" if op == "select_regression_environments" else "review_failed"
    only_fields(out, status=failed, failure_reason="cannot remove workspace")
    assert ops.prefixes == [prefix]
    ops.assert_no_directory_left()


# ---- cancellation and abandoned coroutines -----------------------------------------------------------------


@pytest.mark.parametrize("op, runner", [
    ("review_anchor", "_run_review_anchor_agent"),
    ("review_regression", "_run_review_regression_agent"),
    ("select_regression_environments", "_run_regression_target_selection_agent"),
])
def test_cancellation_removes_the_workspace_and_propagates(ops, op, runner):
    anchor_ops(ops, structure_result(), decision())
    ops.prompt("_build_review_regression_prompt")
    ops.prompt("_build_regression_target_selection_prompt")
    data = {"review_anchor": anchor_input, "review_regression": regression_input,
            "select_regression_environments": selection_input}[op]()

    async def main():
        started = asyncio.Event()
        ops.agent(runner, None, started=started, block=True)
        task = asyncio.create_task(getattr(ops.apis, op)(data))
        await started.wait()
        assert ops.workspaces[-1].is_dir()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    ops.assert_no_directory_left()


@pytest.mark.parametrize("how", ["close", "drop"])
@pytest.mark.parametrize("op", ["review_anchor", "review_regression", "select_regression_environments"])
def test_abandoned_coroutine_removes_the_workspace(ops, op, how):
    data = {"review_anchor": anchor_input, "review_regression": regression_input,
            "select_regression_environments": selection_input}[op]()
    anchor_ops(ops, structure_result(), decision())
    ops.prompt("_build_review_regression_prompt")
    ops.prompt("_build_regression_target_selection_prompt")
    for runner in ("_run_structure_analysis_agent", "_run_review_regression_agent",
                   "_run_regression_target_selection_agent"):
        ops.agent(runner, None, block=True)

    async def main():
        coro = getattr(ops.apis, op)(data)
        coro.send(None)  # runs up to the agent run, which waits for ever
        assert ops.created_dirs[0].is_dir()
        if how == "close":
            coro.close()
        else:
            del coro
            gc.collect()

    asyncio.run(main())
    ops.assert_no_directory_left()


# ---- select_regression_environments ---------------------------------------------------------------------


def selection_input(**overrides):
    fields = dict(
        batch_runs_before=[run("envs/a")],
        batch_runs_after=[run("envs/a", 1.0)],
        batch_environment_paths=["envs/a", " envs/x "],
        candidate_environment_summaries=[
            s.ActiveEnvironmentSummarySchema(environment_path=p) for p in ("envs/a", "envs/b", "envs/c", " envs/d ",
                                                                            "envs/x")
        ],
        candidate_environment_documents=[
            s.ActiveEnvironmentDocumentSchema(environment_path="envs/b", contents={"description": "b env"})],
        max_targets=9,
    )
    fields.update(overrides)
    return s.RegressionTargetSelectionInputSchema(**fields)


def picks(*paths):
    return [s.RegressionTargetSelectionSchema(environment_path=p, rationale=f"why {p.strip()}") for p in paths]


def selection_result(selections, failure_reason="", inconsistency="", parse_error=""):
    answer = s.RegressionTargetSelectionOutputSchema(selections=selections, failure_reason=failure_reason,
                                                     inconsistency=inconsistency)
    return c.RegressionTargetSelectionAgentResult(selection=answer, parse_error=parse_error)


def selection_ops(ops, result):
    ops.spy("materialize_review_anchor_run_artifacts", "materialize_grounding_artifacts")
    ops.prompt("_build_regression_target_selection_prompt")
    ops.agent("_run_regression_target_selection_agent", result)


def test_selection_workspace_holds_only_artifacts_and_candidates_take_the_active_place(ops):
    data = selection_input()
    selection_ops(ops, selection_result([]))
    out = ops.run("select_regression_environments", data)
    assert (out.status, out.failure_reason, out.selections) == ("selected", "", [])
    ws = ops.workspaces[0]
    assert ops.prefixes == ["kesmo-opt-regression-selector-"] and ws.name.startswith("kesmo-opt-regression-selector-")
    assert {p.split("/")[0] for p in ops.listings[0]} == {".kesmo_optimizer"}
    assert {".kesmo_optimizer/runs_before.md", ".kesmo_optimizer/runs_after.md",
            ".kesmo_optimizer/grounding.md"} <= ops.listings[0]
    assert ops.names() == ["materialize_review_anchor_run_artifacts", "materialize_grounding_artifacts",
                           "_build_regression_target_selection_prompt", "_run_regression_target_selection_agent"]
    assert ops.call("materialize_review_anchor_run_artifacts") == (
        (ws,), {"runs_before": data.batch_runs_before, "runs_after": data.batch_runs_after})
    assert ops.call("materialize_grounding_artifacts") == ((ws,), {
        "simulator_grounding": data.simulator_grounding,
        "active_environment_summaries": data.candidate_environment_summaries,
        "active_environment_documents": data.candidate_environment_documents})
    assert ops.call("_build_regression_target_selection_prompt") == ((data,), {})
    assert ops.call("_run_regression_target_selection_agent")[1] == {
        "workspace_path": ws, "prompt": "PROMPT _build_regression_target_selection_prompt", "model": "gpt-5.4"}
    ops.assert_no_directory_left()


@pytest.mark.parametrize("answer, max_targets, kept", [
    # Batch paths (exact entries), unknown paths, blanks and repeats are skipped.
    (["envs/a", "envs/zz", "", "  ", "envs/b", "envs/b", "envs/c"], 9, ["envs/b", "envs/c"]),
    # Matched by the stripped path, kept as written.
    ([" envs/b\t"], 9, [" envs/b\t"]),
    # A blank-padded batch entry does not cover the stripped path; a padded candidate is never matched.
    (["envs/x", "envs/d", " envs/d "], 9, ["envs/x"]),
    # The cap counts kept picks only.
    (["envs/a", "envs/b", "envs/c"], 1, ["envs/b"]),
    (["envs/b", "envs/c", "envs/x"], 2, ["envs/b", "envs/c"]),
    (["envs/b"], 0, []),
])
def test_selection_filter(ops, answer, max_targets, kept):
    result = selection_result(picks(*answer))
    selection_ops(ops, result)
    out = ops.run("select_regression_environments", selection_input(max_targets=max_targets))
    assert out.status == "selected"
    assert [p.environment_path for p in out.selections] == kept
    originals = {id(p) for p in result.selection.selections}
    assert all(id(p) in originals for p in out.selections)


def test_selection_with_no_candidates_keeps_nothing(ops):
    selection_ops(ops, selection_result(picks("envs/b")))
    out = ops.run("select_regression_environments", selection_input(candidate_environment_summaries=[]))
    assert (out.status, out.selections) == ("selected", [])


def test_selection_passes_the_selectors_reason_but_not_its_inconsistency(ops):
    selection_ops(ops, selection_result([], failure_reason="no broader environment is relevant",
                                        inconsistency="selector noted something"))
    out = ops.run("select_regression_environments", selection_input())
    only_fields(out, status="selected", failure_reason="no broader environment is relevant")


def test_selection_parse_error(ops):
    result = selection_result(picks("envs/b"), failure_reason="invalid regression target selection JSON: x",
                              inconsistency="x", parse_error="invalid regression target selection JSON: x")
    selection_ops(ops, result)
    out = ops.run("select_regression_environments", selection_input())
    only_fields(out, status="selection_failed", failure_reason="invalid regression target selection JSON: x")
    ops.assert_no_directory_left()


def test_selection_agent_error(ops):
    selection_ops(ops, ConnectionError("connection refused"))
    out = ops.run("select_regression_environments", selection_input())
    only_fields(out, status="selection_failed", failure_reason="connection refused")
    ops.assert_no_directory_left()


# ---- review_regression ----------------------------------------------------------------------------------


def regression_input(**overrides):
    grounding = s.SimulatorGroundingSchema(
        active_environment_summaries=[s.ActiveEnvironmentSummarySchema(environment_path="envs/a")],
        active_environment_documents=[s.ActiveEnvironmentDocumentSchema(environment_path="envs/a")],
    )
    fields = dict(
        original_code_snapshot=ORIGINAL,
        new_code_snapshot=EDITED,
        anchor_runs_before=[run("envs/a")],
        anchor_runs_after=[run("envs/a", 1.0)],
        regression_runs_before=[run("envs/r")],
        regression_runs_after=[run("envs/r", 0.9)],
        simulator_grounding=grounding,
        anchor_review=decision(structure_analysis=good_structure()),
        failure_analysis=s.FailureAnalysisSchema(diagnosed_issue_summary="wrong greeting"),
    )
    fields.update(overrides)
    return s.ReviewRegressionInputSchema(**fields)


REGRESSION_WRITERS = (
    "materialize_code_snapshot",
    "materialize_review_regression_run_artifacts",
    "materialize_review_code_artifacts",
    "materialize_grounding_artifacts",
    "materialize_structure_analysis_artifacts",
    "materialize_failure_analysis_artifacts",
)


def regression_ops(ops, review_result, structure=None):
    ops.spy(*REGRESSION_WRITERS, "_structure_analysis_semantic_error")
    ops.prompt("_build_explore_structure_analysis_prompt")
    ops.prompt("_build_review_regression_prompt")
    ops.agent("_run_structure_analysis_agent", *([structure] if structure is not None else []))
    ops.agent("_run_review_regression_agent", review_result)


def regression_result(review=None, parse_error=""):
    if review is None:
        review = decision(s.ReviewRegressionOutputSchema)
    return c.ReviewRegressionAgentResult(review=review, parse_error=parse_error)


def test_regression_review_reuses_the_anchor_analysis(ops):
    data = regression_input()
    before = data.model_dump()
    result = regression_result()
    regression_ops(ops, result)
    out = ops.run("review_regression", data)
    assert out is result.review and out.status == "reviewed"
    assert ops.names() == [
        "materialize_code_snapshot",
        "materialize_review_regression_run_artifacts",
        "materialize_review_code_artifacts",
        "materialize_grounding_artifacts",
        "_structure_analysis_semantic_error",
        "materialize_structure_analysis_artifacts",
        "materialize_failure_analysis_artifacts",
        "_build_review_regression_prompt",
        "_run_review_regression_agent",
    ]
    ws = ops.workspaces[0]
    assert ops.prefixes == ["kesmo-opt-review-regression-"] and ws.name.startswith("kesmo-opt-review-regression-")
    assert {".kesmo_optimizer/regression_runs_before.md", ".kesmo_optimizer/regression_runs_after.md",
            ".kesmo_optimizer/runs_before.md", ".kesmo_optimizer/code_diff.md", "agent/main.py",
            ".kesmo_optimizer/structure_analysis.json", ".kesmo_optimizer/failure_analysis.md",
            ".kesmo_optimizer/environments"} <= ops.listings[0]
    (code, where), _ = ops.call("materialize_code_snapshot")
    assert code == data.new_code_snapshot and code is not data.new_code_snapshot
    assert ops.call("materialize_review_regression_run_artifacts") == ((ws,), {
        "anchor_runs_before": data.anchor_runs_before, "anchor_runs_after": data.anchor_runs_after,
        "regression_runs_before": data.regression_runs_before, "regression_runs_after": data.regression_runs_after})
    assert ops.call("materialize_grounding_artifacts") == ((ws,), {
        "simulator_grounding": data.simulator_grounding,
        "active_environment_summaries": data.simulator_grounding.active_environment_summaries,
        "active_environment_documents": data.simulator_grounding.active_environment_documents})
    assert ops.call("materialize_structure_analysis_artifacts")[0][1] is data.anchor_review.structure_analysis
    assert ops.call("_build_review_regression_prompt") == ((data,), {})
    assert ops.call("_run_review_regression_agent")[1] == {
        "workspace_path": ws, "prompt": "PROMPT _build_review_regression_prompt", "model": "gpt-5.4"}
    assert data.model_dump() == before
    ops.assert_no_directory_left()


AFTER, BEFORE = [run("envs/a", 1.0)], [run("envs/a")]


@pytest.mark.parametrize("after, before, expected", [(AFTER, BEFORE, AFTER), ([], BEFORE, BEFORE), ([], [], [])])
def test_regression_review_rebuilds_a_blank_anchor_analysis(ops, after, before, expected):
    data = regression_input(anchor_review=decision(structure_analysis=s.StructureAnalysisSchema(summary=" \n ")),
                            anchor_runs_after=after, anchor_runs_before=before)
    rebuilt = structure_result()
    regression_ops(ops, regression_result(), structure=rebuilt)
    out = ops.run("review_regression", data)
    assert out.status == "reviewed"
    ((structure_input,), _) = ops.call("_build_explore_structure_analysis_prompt")
    assert structure_input.runs == expected
    assert structure_input.code_snapshot == data.new_code_snapshot
    assert structure_input.active_environment_summaries == data.simulator_grounding.active_environment_summaries
    assert structure_input.active_environment_documents == data.simulator_grounding.active_environment_documents
    assert structure_input.model_fields_set == {
        "code_snapshot", "runs", "memory_context", "simulator_grounding",
        "active_environment_summaries", "active_environment_documents"}
    assert ops.call("_run_structure_analysis_agent")[1]["model"] == "gpt-5.4"
    # The rebuilt analysis is the one checked and written; the anchor review's stays as it was.
    assert ops.call("materialize_structure_analysis_artifacts")[0][1] is rebuilt.structure_analysis
    assert data.anchor_review.structure_analysis.summary == " \n " and data.anchor_review.structure_analysis.inconsistency == ""
    assert ops.workspaces[0] == ops.workspaces[1]


def test_regression_review_rebuild_parse_error(ops):
    data = regression_input(anchor_review=decision())
    before = data.model_dump()
    regression_ops(ops, regression_result(), structure=structure_result(parse_error="invalid structure analysis JSON: x"))
    out = ops.run("review_regression", data)
    only_fields(out, status="review_failed", failure_reason="invalid structure analysis JSON: x",
                inconsistency="invalid structure analysis JSON: x")
    assert "materialize_structure_analysis_artifacts" not in ops.names()
    assert ops.names()[-1] == "_run_structure_analysis_agent"
    assert data.model_dump() == before
    ops.assert_no_directory_left()


def test_regression_review_reused_analysis_failing_the_check_is_marked_in_the_input(ops):
    anchor = decision(structure_analysis=good_structure(in_path_files_or_areas=[], runtime_boundary_paths=["x"]))
    data = regression_input(anchor_review=anchor)
    regression_ops(ops, regression_result())
    out = ops.run("review_regression", data)
    text = "structure analysis must identify at least one concrete path-bearing area"
    only_fields(out, status="review_failed", failure_reason=text, inconsistency=text)
    assert data.anchor_review.structure_analysis.inconsistency == text
    assert ops.names()[-1] == "_structure_analysis_semantic_error"
    assert "_run_structure_analysis_agent" not in ops.names()
    ops.assert_no_directory_left()


def test_regression_review_rebuilt_analysis_failing_the_check(ops):
    data = regression_input(anchor_review=decision())
    rebuilt = structure_result(good_structure(active_path_basis=["", "   "]))
    regression_ops(ops, regression_result(), structure=rebuilt)
    out = ops.run("review_regression", data)
    text = "structure analysis is missing active_path_basis"
    only_fields(out, status="review_failed", failure_reason=text, inconsistency=text)
    assert rebuilt.structure_analysis.inconsistency == text
    assert data.anchor_review.structure_analysis.inconsistency == ""


def test_regression_review_unusable_answer_keeps_only_the_reason(ops):
    review = s.ReviewRegressionOutputSchema(status="review_failed", failure_reason="empty regression review output",
                                            inconsistency="empty regression review output")
    regression_ops(ops, regression_result(review, parse_error="empty regression review output"))
    out = ops.run("review_regression", regression_input())
    only_fields(out, status="review_failed", failure_reason="empty regression review output")


@pytest.mark.parametrize("verdicts, reason", [
    (dict(mechanism_verdict="", capability_authenticity=""), "review output is missing mechanism_verdict"),
    (dict(capability_authenticity=""), "review output is missing capability_authenticity"),
])
def test_regression_review_missing_verdicts(ops, verdicts, reason):
    regression_ops(ops, regression_result(decision(s.ReviewRegressionOutputSchema, **verdicts)))
    out = ops.run("review_regression", regression_input())
    only_fields(out, status="review_failed", failure_reason=reason)


def test_regression_review_returns_a_not_reviewed_decision_unchecked(ops):
    review = decision(s.ReviewRegressionOutputSchema, mechanism_verdict="", failure_reason="reviewer declined")
    regression_ops(ops, regression_result(review))
    assert ops.run("review_regression", regression_input()) is review


def test_regression_review_agent_error(ops):
    regression_ops(ops, OSError("boom"))
    out = ops.run("review_regression", regression_input())
    only_fields(out, status="review_failed", failure_reason="boom")
    ops.assert_no_directory_left()


# ---- the operations' shape --------------------------------------------------------------------------------


@pytest.mark.parametrize("op", ["review_anchor", "review_regression", "select_regression_environments",
                                "compact_memory", "report_optimization"])
def test_operation_signature(ops, op):
    fn = getattr(ops.apis, op)
    assert inspect.iscoroutinefunction(fn)
    assert list(inspect.signature(fn).parameters) == ["data"]
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"input": 1}), ((1,), {"data": 1})]:
        with pytest.raises(TypeError):
            fn(*args, **kwargs)
    coro = fn(data=None)
    coro.close()


def test_concurrent_calls_get_their_own_workspaces(ops):
    anchor_ops(ops, structure_result(), decision())
    ops.agent("_run_structure_analysis_agent", structure_result(), structure_result())
    ops.agent("_run_review_anchor_agent", decision(), decision())

    async def main():
        return await asyncio.gather(ops.apis.review_anchor(anchor_input()), ops.apis.review_anchor(anchor_input()))

    outs = asyncio.run(main())
    assert [o.status for o in outs] == ["reviewed", "reviewed"]
    assert len(set(ops.created_dirs)) == 2
    ops.assert_no_directory_left()


# ---- stop requests and the real prompt builders -----------------------------------------------------------


@pytest.mark.parametrize("op", ["review_anchor", "review_regression", "select_regression_environments"])
@pytest.mark.parametrize("where", ["writer", "agent"])
def test_stop_requests_pass_after_the_removal(ops, op, where):
    data = {"review_anchor": anchor_input, "review_regression": regression_input,
            "select_regression_environments": selection_input}[op]()
    anchor_ops(ops, structure_result(), KeyboardInterrupt())
    ops.prompt("_build_review_regression_prompt")
    ops.prompt("_build_regression_target_selection_prompt")
    ops.agent("_run_review_regression_agent", KeyboardInterrupt())
    ops.agent("_run_regression_target_selection_agent", KeyboardInterrupt())
    if where == "agent":
        ops.agent("_run_structure_analysis_agent", SystemExit(3))
    else:
        ops.fail("materialize_grounding_artifacts", SystemExit(3))
    expected = SystemExit if (where == "writer" or op == "review_anchor") else KeyboardInterrupt
    with pytest.raises(expected):
        ops.run(op, data)
    ops.assert_no_directory_left()


def test_real_prompts_reach_the_agents(ops):
    """One pass of each workspace operation with the real prompt builders."""
    ops.agent("_run_structure_analysis_agent", structure_result(), structure_result())
    ops.agent("_run_review_anchor_agent", decision())
    ops.agent("_run_review_regression_agent", regression_result())
    ops.agent("_run_regression_target_selection_agent", selection_result(picks("envs/b")))

    assert ops.run("review_anchor", anchor_input()).status == "reviewed"
    # A blank anchor analysis: the rebuild takes the real structure-analysis prompt too.
    assert ops.run("review_regression", regression_input(anchor_review=decision())).status == "reviewed"
    out = ops.run("select_regression_environments", selection_input())
    assert [p.environment_path for p in out.selections] == ["envs/b"]

    prompts = [(name, kwargs["prompt"]) for name, _, kwargs in ops.calls]
    assert [name for name, _ in prompts] == [
        "_run_structure_analysis_agent", "_run_review_anchor_agent",
        "_run_structure_analysis_agent", "_run_review_regression_agent",
        "_run_regression_target_selection_agent"]
    assert all(isinstance(p, str) and p == p.strip() and p for _, p in prompts)
    anchor, regression, selection = prompts[1][1], prompts[3][1], prompts[4][1]
    assert "changed the greeting" in anchor and "Checkout agent answering totals." in anchor
    assert "envs/r" in regression
    assert "envs/b" in selection


def test_anchor_review_through_the_sdk(ops, model_service):
    """The real runners on the operation's workspace: the structure analyst reads the edited code there."""
    import json

    from support.model_service import message, shell_call

    structure = good_structure().model_dump()
    structure.pop("inconsistency")
    review = {"passed": True, "decision_summary": "keeps it", "mechanism_verdict": "confirmed",
              "capability_authenticity": "authentic_improvement", "acceptance_basis": "anchor_only",
              "authenticity_rationale": "real fix"}
    model_service.script(
        shell_call(["cat agent/main.py", "ls .kesmo_optimizer"]),
        message(json.dumps(structure)),
        message(json.dumps(review)),
    )
    out = ops.run("review_anchor", anchor_input())
    assert (out.status, out.passed, out.mechanism_verdict) == ("reviewed", True, "confirmed")
    assert out.structure_analysis.summary == structure["summary"]
    assert out.targeted_environment_paths == ["envs/a", "envs/b"]
    (shell_output,) = model_service.input_items("shell_call_output", request=1)
    stdout = " ".join(o["stdout"] for o in shell_output["output"])
    assert "print('b')" in stdout and "code_diff.md" in stdout
    assert model_service.remaining == 0
    ops.assert_no_directory_left()


def test_model_is_looked_up_at_each_agent_run(ops):
    anchor_ops(ops, structure_result(), decision())
    ops.prompt("_build_regression_target_selection_prompt")
    ops.agent("_run_regression_target_selection_agent", selection_result([]))
    ops.mp.setattr(ops.apis, "DEFAULT_EXPLORE_MODEL", "other-model")
    ops.run("review_anchor", anchor_input())
    ops.run("select_regression_environments", selection_input())
    assert [kwargs["model"] for _, _, kwargs in ops.calls if "model" in kwargs] == ["other-model"] * 3


def test_anchor_review_of_a_path_995_folders_deep_removes_its_workspace(ops):
    deep = "/".join(["d"] * 995) + "/x.py"
    anchor_ops(ops, structure_result(), decision())
    data = anchor_input(new_code_snapshot=snapshot({"agent/main.py": "print('b')\n", deep: "x = 1\n"}))
    out = ops.run("review_anchor", data)
    assert out.passed and "recursion" not in out.notes
    ops.assert_no_directory_left()


@pytest.mark.parametrize("op", ["review_anchor", "review_regression", "select_regression_environments"])
def test_what_the_agents_read_is_open_to_other_users_beneath_the_closed_workspace(ops, op):
    # Under a host umask that closes new files to other users: the agents' commands may run as an identity of
    # their own, which reads only what every user may; the workspace's top folder keeps everyone else out.
    {"review_anchor": lambda: anchor_ops(ops, structure_result(), decision()),
     "review_regression": lambda: regression_ops(ops, regression_result()),
     "select_regression_environments": lambda: selection_ops(ops, selection_result([])),
     }[op]()
    data = {"review_anchor": anchor_input, "review_regression": regression_input,
            "select_regression_environments": selection_input}[op]()
    old = os.umask(0o077)
    try:
        ops.run(op, data)
    finally:
        os.umask(old)
    assert ops.closed and all(closed == [] for closed in ops.closed), ops.closed
