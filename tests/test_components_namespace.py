"""The run-evidence serializers, the artifact writers, the prompt builders and the prompt-only serializers
find every run-evidence and artifact function they call under its module-level name at the moment of the
call.

Each row names a caller, a callee and how to call the caller; the callee is replaced on the module by a
recorder that delegates to the original, and the row lists calls the recorder must have seen (as many times
as listed). Inputs are chosen so that each listed call can only come from the caller itself, not from
another function it calls (no runs where a batch-targeting block would render them, distinct texts)."""
from collections import Counter
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s


def call(*args, **kwargs):
    return args, tuple(sorted(kwargs.items()))


RUN = {"tag": "t", "run_result": {"simulation_input": {"value": "SIM"}}}
RUN_B, RUN_C, RUN_D = {"tag": "b"}, {"tag": "c"}, {"tag": "d"}
SUMMARY = s.ActiveEnvironmentSummarySchema(environment_path="envs/a", input_summary="env input")
DOCUMENT = s.ActiveEnvironmentDocumentSchema(environment_id="env/01", contents={"description": "doc"})
STRUCTURE = s.StructureAnalysisSchema(summary="structure")
FAILURE = s.FailureAnalysisSchema(diagnosed_issue_summary="failure", grounded_external_notes=["failure note"])
PLAN = s.ExploreCandidatePlanSchema(name="plan")
DIAGNOSIS = s.ExploreDiagnosisSchema(
    diagnosed_issue_summary="diagnosis", anti_overfitting_rationale="anti", grounded_external_notes=["dx note"],
    intended_capability_or_user_expectation="intent", chosen_plan=PLAN)


def snapshot():
    return s.CodeSnapshot(root_path="/r", summary=s.CodeSnapshotSummary(
        captured_file_count=0, skipped_file_count=0, captured_total_bytes=0))


EXPLORE = s.ExploreInputSchema(code_snapshot=snapshot(), runs=[RUN])
EXPLORE_NO_RUNS = s.ExploreInputSchema(code_snapshot=snapshot(), runs=[])
ANCHOR = s.ReviewAnchorInputSchema(
    original_code_snapshot=snapshot(), new_code_snapshot=snapshot(), runs_before=[], runs_after=[RUN],
    change_summary="change", diagnosis_summary="approved", anti_overfitting_rationale="approved anti",
    chosen_plan=PLAN, failure_analysis=FAILURE)
REGRESSION = s.ReviewRegressionInputSchema(
    original_code_snapshot=snapshot(), new_code_snapshot=snapshot(), change_summary="change",
    diagnosis_summary="regression dx", anti_overfitting_rationale="regression anti",
    anchor_runs_before=[RUN], anchor_runs_after=[RUN_B], regression_runs_before=[RUN_C],
    regression_runs_after=[RUN_D], failure_analysis=FAILURE,
    anchor_review=s.ReviewAnchorOutputSchema(structure_analysis=STRUCTURE))
SELECTION = s.RegressionTargetSelectionInputSchema(
    diagnosis_summary="selection dx", anti_overfitting_rationale="selection anti", chosen_plan=PLAN)
OUTCOME = s.AnchorOutcomeSummarySchema(
    observed_pattern_summary="pattern", evaluator_changes=["change a"],
    environment_summaries=[s.AnchorEnvironmentOutcomeSummarySchema(environment_description="described")])
PROPOSAL = s.MemoryUpdateProposalSchema(scope="agent", planning_use="planning")
REVIEW = s.ReviewAnchorOutputSchema(notes="notes")
ORIGINAL_CODE = s.CodeSnapshot(
    root_path="/o", files=[s.CodeFileEntry(path="a.py", content="x\n", size_bytes=2, content_hash="h")])

POLICY = {
    "diagnosis": ["_environment_interpretation_policy", "_product_boundary_policy", "_capability_authenticity_policy",
                  "_shortcut_and_rebranding_policy", "_memory_consumption_policy", "_path_and_scope_policy",
                  "_skipped_file_uncertainty_policy", "_simulator_compatibility_policy", "_source_priority_policy",
                  "_inconsistency_output_policy"],
    "anchor": ["_environment_interpretation_policy", "_product_boundary_policy", "_capability_authenticity_policy",
               "_memory_consumption_policy", "_memory_writing_policy", "_skipped_file_uncertainty_policy",
               "_source_priority_policy"],
    "regression": ["_environment_interpretation_policy", "_product_boundary_policy",
                   "_capability_authenticity_policy", "_shortcut_and_rebranding_policy",
                   "_memory_consumption_policy", "_memory_writing_policy", "_skipped_file_uncertainty_policy",
                   "_source_priority_policy"],
}


def structure_prompt(fn, ws): fn(EXPLORE)
def failure_prompt(fn, ws): fn(EXPLORE, STRUCTURE)
def diagnosis_prompt(fn, ws): fn(EXPLORE, STRUCTURE, FAILURE)
def implementation_prompt(fn, ws): fn(EXPLORE_NO_RUNS, DIAGNOSIS, STRUCTURE, FAILURE)
def anchor_prompt(fn, ws): fn(ANCHOR, STRUCTURE)
def regression_prompt(fn, ws): fn(REGRESSION)
def selection_prompt(fn, ws): fn(SELECTION)


FAILED_WITH = {"message": "boom"}
EVALUATED = {"evaluator_results": [{"evaluator_id": "e", "execution_error": FAILED_WITH}]}
OUTPUT = {"final_agent_output": {"value": "out"}}
FULL_RESULT = {"simulation_input": {"value": "SIM"}, "failure": FAILED_WITH}
FULL_RUN = {"tag": "t", "run_result": FULL_RESULT}
TRACED = {"component_traces": {"c": {"strategy": "llm"}}}
USED = {"token_usage": {"total_tokens": 5}}
TARGETED_PLAN = s.ExploreCandidatePlanSchema(targeted_environment_paths=["a"], target_selection_rationale="why")
AGENT_MEMORY = s.MemoryContextSchema(agent=s.MemoryDocumentSchema(scope="agent", path="memory/agent.md"))


def normalize(fn, ws): fn(FULL_RUN)
def batch(fn, ws): fn(runs=[RUN_B], chosen_plan=TARGETED_PLAN)


def grounding(fn, ws):
    fn(ws, active_environment_summaries=[SUMMARY], active_environment_documents=[DOCUMENT])


CALLS = [
    # run-evidence serialization
    ("_value_for_prompt", "_truncate_text", lambda fn, ws: fn("v"), [call("v")]),
    ("_extract_serialized_value", "_get_run_field", lambda fn, ws: fn(NS(value=1)), [call(NS(value=1), "value")]),
    ("_format_failure_summary", "_get_run_field", lambda fn, ws: fn(FAILED_WITH),
     [call(FAILED_WITH, "message"), call(FAILED_WITH, "error_type")]),
    ("_format_failure_summary", "_value_for_prompt", lambda fn, ws: fn({"code": 7}), [call({"code": 7})]),
    ("_serialize_evaluator_results", "_get_run_field", lambda fn, ws: fn(EVALUATED),
     [call(EVALUATED, "evaluator_results"), call(EVALUATED["evaluator_results"][0], "evaluator_id")]),
    ("_serialize_evaluator_results", "_format_failure_summary", lambda fn, ws: fn(EVALUATED), [call(FAILED_WITH)]),
    ("_summarize_evaluator_outcomes", "_value_for_prompt",
     lambda fn, ws: fn([{"evaluator_id": "e", "score": 0.5, "feedback": "f"}]), [call("e"), call(0.5), call("f")]),
    ("_infer_run_symptom_summary", "_get_run_field", lambda fn, ws: fn(OUTPUT, []),
     [call(OUTPUT, "final_agent_output"), call(OUTPUT, "failure")]),
    ("_infer_run_symptom_summary", "_extract_serialized_value", lambda fn, ws: fn(OUTPUT, []),
     [call({"value": "out"})]),
    ("_normalize_run_summary", "_get_run_field", normalize, [call(FULL_RUN, "tag")]),
    ("_normalize_run_summary", "_extract_serialized_value", normalize, [call({"value": "SIM"})]),
    ("_normalize_run_summary", "_format_failure_summary", normalize, [call(FAILED_WITH)]),
    ("_normalize_run_summary", "_serialize_evaluator_results", normalize, [call(FULL_RESULT)]),
    ("_normalize_run_summary", "_summarize_evaluator_outcomes", normalize, [call([])]),
    ("_normalize_run_summary", "_infer_run_symptom_summary", normalize, [call(FULL_RESULT, [])]),
    ("_normalize_run_summary", "_summarize_component_traces", normalize, [call(FULL_RESULT)]),
    ("_normalize_run_summary", "_summarize_usage", normalize, [call(FULL_RESULT)]),
    ("_summarize_component_traces", "_get_run_field", lambda fn, ws: fn(TRACED),
     [call(TRACED, "component_traces"), call({"strategy": "llm"}, "strategy")]),
    ("_summarize_component_traces", "_value_for_prompt", lambda fn, ws: fn(TRACED), [call("llm")]),
    ("_summarize_usage", "_get_run_field", lambda fn, ws: fn(USED),
     [call(USED, "token_usage"), call(USED, "llm_usage")]),
    ("_summarize_usage", "_value_for_prompt", lambda fn, ws: fn(USED), [call(5)]),
    ("_serialize_runs", "_normalize_run_summary", lambda fn, ws: fn([RUN_B]), [call(RUN_B)]),
    ("_serialize_runs", "_value_for_prompt", lambda fn, ws: fn([RUN_B]), [call("b")]),
    ("_serialize_optimizer_scope", "_truncate_text", lambda fn, ws: fn(NS(allowed_change_scope="scope", summary="sum")),
     [call("scope", max_chars=200), call("sum", max_chars=500)]),
    ("_serialize_batch_targeting_context", "_partition_runs_by_paths", batch,
     [call([RUN_B], targeted_paths=["a"], deferred_paths=[])]),
    ("_serialize_batch_targeting_context", "_serialize_runs", batch, [call([RUN_B])]),
    ("_serialize_batch_targeting_context", "_truncate_text", batch, [call("why", max_chars=300)]),
    ("_serialize_memory_context", "_serialize_memory_managed_sections", lambda fn, ws: fn(AGENT_MEMORY), [call([])]),
    ("_serialize_memory_context", "_value_for_prompt", lambda fn, ws: fn(AGENT_MEMORY), [call("memory/agent.md")]),
    ("_serialize_structure_analysis", "_value_for_prompt", lambda fn, ws: fn(STRUCTURE), [call("structure")]),
    ("_serialize_failure_analysis", "_value_for_prompt", lambda fn, ws: fn(FAILURE), [call("failure")]),
    ("_serialize_grounded_external_notes", "_truncate_text", lambda fn, ws: fn(["n"]), [call("n", max_chars=240)]),
    ("_simulator_source_workspace_hint", "_snapshot_has_simulator_source", lambda fn, ws: fn(snapshot()),
     [call(snapshot())]),
    # run artifacts
    ("_render_run_summary_markdown", "_normalize_run_summary", lambda fn, ws: fn(RUN, index=1), [call(RUN)]),
    ("_render_run_summary_markdown", "_value_for_prompt", lambda fn, ws: fn(RUN, index=1), [call("SIM")]),
    ("_materialize_run_artifacts", "_normalize_run_summary",
     lambda fn, ws: fn(ws, [RUN], root_name="r", heading="h", index_filename="r.md"), [call(RUN)]),
    ("_materialize_run_artifacts", "_render_run_summary_markdown",
     lambda fn, ws: fn(ws, [RUN], root_name="r", heading="h", index_filename="r.md"), [call(RUN, index=1)]),
    ("materialize_explore_run_artifacts", "_materialize_run_artifacts", lambda fn, ws: fn(ws, [RUN]),
     [call("WS", [RUN], root_name="runs", heading="Explore Run Summaries", index_filename="run_summaries.md")]),
    ("materialize_review_anchor_run_artifacts", "_materialize_run_artifacts",
     lambda fn, ws: fn(ws, runs_before=[RUN], runs_after=[RUN_B]),
     [call("WS", [RUN], root_name="runs_before", heading="Review Anchor Runs Before", index_filename="runs_before.md"),
      call("WS", [RUN_B], root_name="runs_after", heading="Review Anchor Runs After", index_filename="runs_after.md")]),
    ("materialize_review_regression_run_artifacts", "materialize_review_anchor_run_artifacts",
     lambda fn, ws: fn(ws, anchor_runs_before=[RUN], anchor_runs_after=[RUN_B], regression_runs_before=[RUN_C],
                       regression_runs_after=[RUN_D]),
     [call("WS", runs_before=[RUN], runs_after=[RUN_B])]),
    ("materialize_review_regression_run_artifacts", "_materialize_run_artifacts",
     lambda fn, ws: fn(ws, anchor_runs_before=[], anchor_runs_after=[], regression_runs_before=[RUN_C],
                       regression_runs_after=[RUN_D]),
     [call("WS", [RUN_C], root_name="regression_runs_before", heading="Regression Review Runs Before",
           index_filename="regression_runs_before.md"),
      call("WS", [RUN_D], root_name="regression_runs_after", heading="Regression Review Runs After",
           index_filename="regression_runs_after.md")]),
    ("materialize_review_code_artifacts", "_render_code_diff_markdown",
     lambda fn, ws: fn(ws, original_snapshot=ORIGINAL_CODE, new_snapshot=snapshot()),
     [call(ORIGINAL_CODE, snapshot())]),
    ("materialize_grounding_artifacts", "_build_active_path_summary", grounding, [call(None, [SUMMARY])]),
    ("materialize_grounding_artifacts", "_safe_artifact_name", grounding, [call("env/01", fallback="environment-1")]),
    ("materialize_grounding_artifacts", "_truncate_text", grounding, [call("env input", max_chars=200)]),
    # prompt-only serializers
    ("_serialize_environment_intent", "_truncate_text",
     lambda fn, ws: fn(simulator_grounding=None, active_environment_summaries=[SUMMARY],
                       active_environment_documents=[]),
     [call("env input", max_chars=220)]),
    ("_serialize_approved_plan", "_truncate_text", lambda fn, ws: fn(ANCHOR),
     [call("approved"), call("approved anti")]),
    ("_serialize_anchor_outcome_summary", "_truncate_text", lambda fn, ws: fn(OUTCOME),
     [call("pattern", max_chars=300), call("described", max_chars=160), call("change a", max_chars=220)]),
    ("_serialize_candidate_environment_pool", "_truncate_text", lambda fn, ws: fn([SUMMARY], []),
     [call("env input", max_chars=160)]),
    ("_serialize_regression_review_summary", "_truncate_text", lambda fn, ws: fn(REVIEW),
     [call("notes", max_chars=240)]),
    ("_serialize_memory_proposals", "_truncate_text", lambda fn, ws: fn([PROPOSAL]),
     [call("planning", max_chars=160)]),
    # the explore chain's prompts
    ("_build_explore_structure_analysis_prompt", "_inconsistency_output_policy", structure_prompt, [call()]),
    ("_build_explore_structure_analysis_prompt", "_serialize_skipped_files", structure_prompt, [call(EXPLORE)]),
    ("_build_explore_structure_analysis_prompt", "_structure_analysis_workspace_hint", structure_prompt, [call()]),
    ("_build_explore_structure_analysis_prompt", "_simulator_source_workspace_hint", structure_prompt,
     [call(EXPLORE.code_snapshot)]),
    ("_build_failure_analysis_prompt", "_inconsistency_output_policy", failure_prompt, [call()]),
    ("_build_failure_analysis_prompt", "_serialize_structure_analysis", failure_prompt, [call(STRUCTURE)]),
    ("_build_failure_analysis_prompt", "_serialize_memory_context", failure_prompt,
     [call(EXPLORE.memory_context)]),
    ("_build_failure_analysis_prompt", "_serialize_runs", failure_prompt, [call([RUN])]),
    *[("_build_explore_diagnosis_prompt", name, diagnosis_prompt, [call()]) for name in POLICY["diagnosis"]],
    ("_build_explore_diagnosis_prompt", "_serialize_skipped_files", diagnosis_prompt, [call(EXPLORE)]),
    ("_build_explore_diagnosis_prompt", "_grounding_workspace_hint", diagnosis_prompt, [call()]),
    ("_build_explore_diagnosis_prompt", "_run_artifact_hint", diagnosis_prompt, [call()]),
    ("_build_explore_diagnosis_prompt", "_serialize_structure_analysis", diagnosis_prompt, [call(STRUCTURE)]),
    ("_build_explore_diagnosis_prompt", "_serialize_failure_analysis", diagnosis_prompt, [call(FAILURE)]),
    ("_build_explore_diagnosis_prompt", "_serialize_grounded_external_notes", diagnosis_prompt,
     [call(["failure note"])]),
    ("_build_explore_diagnosis_prompt", "_serialize_memory_context", diagnosis_prompt,
     [call(EXPLORE.memory_context)]),
    ("_build_explore_diagnosis_prompt", "_serialize_optimizer_scope", diagnosis_prompt,
     [call(EXPLORE.optimizer_scope)]),
    ("_build_explore_diagnosis_prompt", "_serialize_runs", diagnosis_prompt, [call([RUN])]),
    ("_build_explore_implementation_prompt", "_snapshot_has_simulator_source", implementation_prompt,
     [call(EXPLORE_NO_RUNS.code_snapshot)]),
    ("_build_explore_implementation_prompt", "_implementation_verification_principles", implementation_prompt,
     [call()]),
    ("_build_explore_implementation_prompt", "_skipped_file_uncertainty_policy", implementation_prompt, [call()]),
    ("_build_explore_implementation_prompt", "_truncate_text", implementation_prompt,
     [call("diagnosis"), call("anti"), call("intent")]),
    ("_build_explore_implementation_prompt", "_serialize_grounded_external_notes", implementation_prompt,
     [call(["failure note"]), call(["dx note"])]),
    ("_build_explore_implementation_prompt", "_serialize_batch_targeting_context", implementation_prompt,
     [call(runs=[], chosen_plan=PLAN)]),
    ("_build_explore_implementation_prompt", "_grounding_workspace_hint", implementation_prompt, [call()]),
    ("_build_explore_implementation_prompt", "_run_artifact_hint", implementation_prompt, [call()]),
    ("_build_explore_implementation_prompt", "_serialize_structure_analysis", implementation_prompt,
     [call(STRUCTURE)]),
    ("_build_explore_implementation_prompt", "_serialize_memory_context", implementation_prompt,
     [call(EXPLORE_NO_RUNS.memory_context)]),
    ("_build_explore_implementation_prompt", "_serialize_optimizer_scope", implementation_prompt,
     [call(EXPLORE_NO_RUNS.optimizer_scope)]),
    ("_build_explore_implementation_prompt", "_serialize_runs", implementation_prompt, [call([])]),
    # the review, selection and compaction prompts
    *[("_build_review_anchor_prompt", name, anchor_prompt, [call()]) for name in POLICY["anchor"]],
    ("_build_review_anchor_prompt", "_truncate_text", anchor_prompt, [call("change")]),
    ("_build_review_anchor_prompt", "_serialize_batch_targeting_context", anchor_prompt,
     [call(runs=[], chosen_plan=PLAN)]),
    ("_build_review_anchor_prompt", "_grounding_workspace_hint", anchor_prompt, [call()]),
    ("_build_review_anchor_prompt", "_run_artifact_hint", anchor_prompt, [call(before_after=True)]),
    ("_build_review_anchor_prompt", "_serialize_structure_analysis", anchor_prompt, [call(STRUCTURE)]),
    ("_build_review_anchor_prompt", "_serialize_failure_analysis", anchor_prompt, [call(FAILURE)]),
    ("_build_review_anchor_prompt", "_serialize_memory_context", anchor_prompt, [call(ANCHOR.memory_context)]),
    ("_build_review_anchor_prompt", "_serialize_optimizer_scope", anchor_prompt, [call(ANCHOR.optimizer_scope)]),
    ("_build_review_anchor_prompt", "_serialize_runs", anchor_prompt, [call([]), call([RUN])]),
    ("_build_regression_target_selection_prompt", "_grounding_workspace_hint", selection_prompt, [call()]),
    ("_build_regression_target_selection_prompt", "_run_artifact_hint", selection_prompt,
     [call(before_after=True)]),
    ("_build_regression_target_selection_prompt", "_truncate_text", selection_prompt,
     [call("selection dx"), call("selection anti")]),
    ("_build_regression_target_selection_prompt", "_serialize_batch_targeting_context", selection_prompt,
     [call(runs=[], chosen_plan=PLAN)]),
    ("_build_regression_target_selection_prompt", "_serialize_optimizer_scope", selection_prompt,
     [call(SELECTION.optimizer_scope)]),
    ("_build_regression_target_selection_prompt", "_serialize_memory_context", selection_prompt,
     [call(SELECTION.memory_context)]),
    *[("_build_review_regression_prompt", name, regression_prompt, [call()]) for name in POLICY["regression"]],
    ("_build_review_regression_prompt", "_grounding_workspace_hint", regression_prompt, [call()]),
    ("_build_review_regression_prompt", "_run_artifact_hint", regression_prompt, [call(before_after=True)]),
    # the approved-plan block caps the two diagnosis texts too: the prompt's own calls are the second ones
    ("_build_review_regression_prompt", "_truncate_text", regression_prompt,
     [call("change"), call("regression dx"), call("regression dx"), call("regression anti"),
      call("regression anti")]),
    ("_build_review_regression_prompt", "_serialize_memory_context", regression_prompt,
     [call(REGRESSION.memory_context)]),
    ("_build_review_regression_prompt", "_serialize_optimizer_scope", regression_prompt,
     [call(REGRESSION.optimizer_scope)]),
    ("_build_review_regression_prompt", "_serialize_structure_analysis", regression_prompt, [call(STRUCTURE)]),
    ("_build_review_regression_prompt", "_serialize_failure_analysis", regression_prompt, [call(FAILURE)]),
    ("_build_review_regression_prompt", "_serialize_runs", regression_prompt,
     [call([RUN]), call([RUN_B]), call([RUN_C]), call([RUN_D])]),
    ("_build_memory_compaction_prompt", "_memory_writing_policy",
     lambda fn, ws: fn(s.MemoryCompactionInputSchema(scope="agent")), [call()]),
]


@pytest.mark.parametrize("caller, callee, run, expected", CALLS,
                         ids=["%s->%s" % (row[0], row[1]) for row in CALLS])
def test_caller_finds_callee_under_its_name(monkeypatch, tmp_path, caller, callee, run, expected):
    original = getattr(c, callee)
    seen = []

    def recorder(*args, **kwargs):
        seen.append(call(*args, **kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(c, callee, recorder)
    run(getattr(c, caller), tmp_path)
    # "WS" in a listed call stands for the workspace path the caller was given.
    expected = [(tuple(tmp_path if a == "WS" else a for a in args), kw) for args, kw in expected]
    missing = Counter(map(repr, expected)) - Counter(map(repr, seen))
    assert not missing, seen
