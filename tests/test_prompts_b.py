"""Review, regression-selection, memory-compaction and report prompts, and the serializers only they use.

Whole prompts are compared against texts assembled here from the fixed texts (tests/support/prompts_b_texts.py)
and hand-written values; the pieces that other serializers own (policies, hints, runs, scope, ...) come from
the module's own functions.
"""
import json
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s
from support import prompts_b_texts as T

DEFAULT_OUTCOME = "\n".join([
    "- aggregate_score_before=`None`",
    "- aggregate_score_after=`None`",
    "- aggregate_score_delta=`None`",
    "- failure_count_before=`0`",
    "- failure_count_after=`0`",
    "- failure_count_delta=`0`",
    "- observed_pattern_summary=``",
])


def marker(n):
    return "\n... [truncated %d chars]" % n


# ---- outcome summary ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("summary", [
    None, s.AnchorOutcomeSummarySchema(), s.RegressionOutcomeSummarySchema(), NS(),
    NS(environment_summaries=None, evaluator_changes=[]),
])
def test_outcome_summary_defaults(summary):
    assert c._serialize_anchor_outcome_summary(summary) == DEFAULT_OUTCOME


def test_outcome_summary_filled():
    env = s.AnchorEnvironmentOutcomeSummarySchema
    summary = s.AnchorOutcomeSummarySchema(
        environment_summaries=[
            env(environment_path="envs/a", environment_description="  lead `x`", score_before=0.5,
                score_after=1, score_delta=0.5, failed_before=True),
            env(environment_path="envs/b", environment_description=" \t\n", score_delta=0.0),
            env(environment_path="envs/c"),
        ],
        aggregate_score_before=1e-05, aggregate_score_after=0.25, aggregate_score_delta=-0.25,
        failure_count_before=3, failure_count_after=1, failure_count_delta=-2,
        evaluator_changes=["judge: pass -> fail", ""],
        observed_pattern_summary="two\nlines",
    )
    assert c._serialize_anchor_outcome_summary(summary) == "\n".join([
        "- aggregate_score_before=`1e-05`",
        "- aggregate_score_after=`0.25`",
        "- aggregate_score_delta=`-0.25`",
        "- failure_count_before=`3`",
        "- failure_count_after=`1`",
        "- failure_count_delta=`-2`",
        "- observed_pattern_summary=`two",
        "lines`",
        "- per-environment outcomes:",
        "  path=`envs/a` | description=`  lead `x`` | score_before=`0.5` | score_after=`1.0` | score_delta=`0.5`"
        " | failed_before=`True` | failed_after=`False`",
        "  path=`envs/b` | score_before=`None` | score_after=`None` | score_delta=`0.0` | failed_before=`False`"
        " | failed_after=`False`",
        "  path=`envs/c` | score_before=`None` | score_after=`None` | score_delta=`None` | failed_before=`False`"
        " | failed_after=`False`",
        "- evaluator_changes:",
        "  - judge: pass -> fail",
        "  - ",
    ])
    regression = s.RegressionOutcomeSummarySchema(
        environment_summaries=[s.RegressionEnvironmentOutcomeSummarySchema(environment_path="r")])
    assert c._serialize_anchor_outcome_summary(regression).endswith(
        "- per-environment outcomes:\n  path=`r` | score_before=`None` | score_after=`None` | score_delta=`None`"
        " | failed_before=`False` | failed_after=`False`")


def test_outcome_summary_caps():
    summary = s.AnchorOutcomeSummarySchema(
        environment_summaries=[s.AnchorEnvironmentOutcomeSummarySchema(
            environment_path="p", environment_description="d" * 161, score_before=2.0)],
        observed_pattern_summary="o" * 300,
        evaluator_changes=["e" * 220, "f" * 221] + ["c%d" % i for i in range(8)],
    )
    text = c._serialize_anchor_outcome_summary(summary)
    assert text == "\n".join([
        "- aggregate_score_before=`None`",
        "- aggregate_score_after=`None`",
        "- aggregate_score_delta=`None`",
        "- failure_count_before=`0`",
        "- failure_count_after=`0`",
        "- failure_count_delta=`0`",
        "- observed_pattern_summary=`" + "o" * 300 + "`",
        "- per-environment outcomes:",
        "  path=`p` | description=`" + "d" * 160,
        "... [truncated 1 chars]` | score_before=`2.0` | score_after=`None` | score_delta=`None`"
        " | failed_before=`False` | failed_after=`False`",
        "- evaluator_changes:",
        "  - " + "e" * 220,
        "  - " + "f" * 220,
        "... [truncated 1 chars]",
    ] + ["  - c%d" % i for i in range(8)])
    long_pattern = c._serialize_anchor_outcome_summary(NS(observed_pattern_summary="o" * 301))
    assert long_pattern.endswith("- observed_pattern_summary=`" + "o" * 300 + marker(1) + "`")
    assert not text.endswith("\n")


def test_outcome_summary_tolerant_reads():
    # Entries and summaries without some fields read the defaults; a description that is not a text adds nothing.
    summary = NS(failure_count_delta=-1, environment_summaries=[NS(environment_description=5, score_after=1e16)])
    assert c._serialize_anchor_outcome_summary(summary) == "\n".join(DEFAULT_OUTCOME.split("\n")[:5] + [
        "- failure_count_delta=`-1`",
        "- observed_pattern_summary=``",
        "- per-environment outcomes:",
        "  path=`` | score_before=`None` | score_after=`1e+16` | score_delta=`None` | failed_before=`False`"
        " | failed_after=`False`",
    ])


# ---- candidate environment pool -----------------------------------------------------------------------------


def env_summary(path, **kw):
    return s.ActiveEnvironmentSummarySchema(environment_path=path, **kw)


def env_doc(path, contents):
    return s.ActiveEnvironmentDocumentSchema(environment_path=path, contents=contents)


def test_pool_empty_is_none():
    assert c._serialize_candidate_environment_pool([], [env_doc("a", {"description": "x"})]) == "None"


def test_pool_lines():
    summaries = [
        env_summary("envs/a", environment_id="ignored", environment_description="ignored", tags=["t1", "t2"],
                    target_type="agent", target_import_path="pkg.mod:run", replay_mode="ignored",
                    input_summary="ask `x`", evaluator_ids=["e1", "e2"], evaluator_descriptions=["ignored"],
                    evaluator_shape="llm_judge"),
        env_summary("envs/b"),
        env_summary("envs/c", input_summary="i" * 161),
        env_summary(""),
    ]
    documents = [
        env_doc("envs/a", {"description": "first"}),
        env_doc("envs/a", {"description": "   ", "other": 1}),  # a later document of a path wins
        env_doc("envs/c", {"description": "c" * 201}),
        env_doc("", {"description": "never matched"}),
    ]
    assert c._serialize_candidate_environment_pool(summaries, documents) == "\n".join([
        "- path=`envs/a`",
        "  tags=`t1, t2`",
        "  target_type=`agent` target_import_path=`pkg.mod:run`",
        "  evaluator_shape=`llm_judge` evaluators=`e1, e2`",
        "  input_summary=`ask `x``",
        "  description=`   `",
        "- path=`envs/b`",
        "  tags=``",
        "  target_type=`` target_import_path=``",
        "  evaluator_shape=`` evaluators=``",
        "  input_summary=``",
        "- path=`envs/c`",
        "  tags=``",
        "  target_type=`` target_import_path=``",
        "  evaluator_shape=`` evaluators=``",
        "  input_summary=`" + "i" * 160,
        "... [truncated 1 chars]`",
        "  description=`" + "c" * 200,
        "... [truncated 1 chars]`",
        "- path=``",
        "  tags=``",
        "  target_type=`` target_import_path=``",
        "  evaluator_shape=`` evaluators=``",
        "  input_summary=``",
    ])


@pytest.mark.parametrize("later", [
    {"description": None}, {"description": 3}, {}, {"other": "x"},
])
def test_pool_later_document_without_description_removes_it(later):
    documents = [env_doc("p", {"description": "shown"}), env_doc("p", later)]
    text = c._serialize_candidate_environment_pool([env_summary("p")], documents)
    assert text.count("\n") == 4 and "description" not in text
    assert c._serialize_candidate_environment_pool([env_summary("p")], documents[:1]).endswith(
        "\n  description=`shown`")


def test_pool_tolerant_reads():
    # Plain objects: missing fields read empty, contents that is not a map gives no description.
    docs = [NS(environment_path="p", contents=["description"]), NS(contents={"description": "no path"})]
    assert c._serialize_candidate_environment_pool([NS(environment_path="p"), NS()], docs) == "\n".join([
        "- path=`p`", "  tags=``", "  target_type=`` target_import_path=``",
        "  evaluator_shape=`` evaluators=``", "  input_summary=``",
        "- path=``", "  tags=``", "  target_type=`` target_import_path=``",
        "  evaluator_shape=`` evaluators=``", "  input_summary=``",
    ])
    with pytest.raises(TypeError):
        c._serialize_candidate_environment_pool(None, [])


# ---- review summary and memory proposals --------------------------------------------------------------------


def test_review_summary_none_and_default():
    assert c._serialize_regression_review_summary(None) == "None"
    assert c._serialize_regression_review_summary(s.ReviewAnchorOutputSchema()) == "\n".join([
        "- status=`reviewed`",
        "- passed=`False`",
        "- notes=``",
        "- decision_summary=``",
        "- mechanism_verdict=``",
        "- capability_authenticity=``",
        "- acceptance_basis=``",
        "- capability_shortcuts=``",
        "- regression_risks=``",
    ])


def test_review_summary_filled():
    review = s.ReviewAnchorOutputSchema(
        status="reviewed", failure_reason="hidden", passed=True, notes="n" * 241, decision_summary="keep `it`",
        mechanism_verdict="confirmed", capability_authenticity="authentic_improvement",
        authenticity_rationale="hidden", acceptance_basis="anchor_only", inconsistency="hidden",
        signals=s.ReviewSignalsSchema(boundary_violations=["hidden"], path_mismatch_signals=["hidden"],
                                      overfitting_signals=["hidden"], capability_shortcuts=["s1", "s2"],
                                      regression_risks=["r1"]),
        memory_update_proposals=[s.MemoryUpdateProposalSchema(scope="hidden")],
        targeted_environment_paths=["hidden"], progress_assessment="hidden",
    )
    text = c._serialize_regression_review_summary(review)
    assert text == "\n".join([
        "- status=`reviewed`",
        "- passed=`True`",
        "- notes=`" + "n" * 240,
        "... [truncated 1 chars]`",
        "- decision_summary=`keep `it``",
        "- mechanism_verdict=`confirmed`",
        "- capability_authenticity=`authentic_improvement`",
        "- acceptance_basis=`anchor_only`",
        "- capability_shortcuts=`s1, s2`",
        "- regression_risks=`r1`",
    ])
    assert "hidden" not in text
    # Any object: missing fields and a missing signals object read as empty.
    assert c._serialize_regression_review_summary(NS(passed=1)) == "\n".join([
        "- status=``", "- passed=`True`", "- notes=``", "- decision_summary=``", "- mechanism_verdict=``",
        "- capability_authenticity=``", "- acceptance_basis=``", "- capability_shortcuts=``",
        "- regression_risks=``",
    ])


def proposal_lines(index, scope="", id_="None", should_write="False", target_section="", planning_use="",
                   lesson_type="failure_warning", memory_kind="failure_warning", novelty="new",
                   evidence_strength="moderate", rationale="", generalization="", supersedes="", claim="",
                   bullets="", evidence=""):
    return [
        "- proposal %d: scope=`%s` id=`%s` should_write=`%s`" % (index, scope, id_, should_write),
        "  target_section=`%s` planning_use=`%s`" % (target_section, planning_use),
        "  lesson_type=`%s` memory_kind=`%s` novelty=`%s` evidence_strength=`%s`"
        % (lesson_type, memory_kind, novelty, evidence_strength),
        "  rationale=`%s`" % rationale,
        "  generalization_rationale=`%s`" % generalization,
        "  supersedes_or_refines=`%s`" % supersedes,
        "  guidance_claim=`%s`" % claim,
        "  bullets=`%s`" % bullets,
        "  evidence=`%s`" % evidence,
    ]


@pytest.mark.parametrize("proposals", [None, []])
def test_memory_proposals_none(proposals):
    assert c._serialize_memory_proposals(proposals) == "None"


def test_memory_proposals():
    first = s.MemoryUpdateProposalSchema(scope="tag", source_tags=["hidden-tag"])
    second = s.MemoryUpdateProposalSchema(
        scope="agent", id="t-1", target_section="Global Invariants", summary_bullets=["b1", "b2 " + "x" * 300],
        guidance_claim="g" * 221, evidence_entry="ev", planning_use="p" * 161,
        generalization_rationale="broad\nline", supersedes_or_refines="s" * 200, should_write=True,
        lesson_type="success_pattern", memory_kind="invariant", routing_rationale="r" * 220,
        source_tags=["hidden-tag"], novelty="contradiction", evidence_strength="strong",
    )
    text = c._serialize_memory_proposals([first, second])
    expected = proposal_lines(1, scope="tag") + proposal_lines(
        2, scope="agent", id_="t-1", should_write="True", target_section="Global Invariants",
        planning_use="p" * 160 + marker(1), lesson_type="success_pattern", memory_kind="invariant",
        novelty="contradiction", evidence_strength="strong", rationale="r" * 220, generalization="broad\nline",
        supersedes="s" * 160 + marker(40), claim="g" * 220 + marker(1), bullets="b1; b2 " + "x" * 300,
        evidence="ev")
    assert text == "\n".join(expected)
    assert text.split("\n")[9] == "- proposal 2: scope=`agent` id=`t-1` should_write=`True`"
    assert "hidden-tag" not in text
    # Plain objects: the fallbacks are empty texts, not the record defaults.
    assert c._serialize_memory_proposals([NS()]) == "\n".join(proposal_lines(
        1, lesson_type="", memory_kind="", novelty="", evidence_strength=""))


# ---- whole prompts ------------------------------------------------------------------------------------------


class Prompt:
    """An expected prompt assembled from fixed pieces and values; counts the fixed characters."""

    def __init__(self):
        self.parts = []
        self.fixed = 0

    def text(self, *pieces):
        for piece in pieces:
            self.parts.append(piece)
            self.fixed += len(piece)
        return self

    def value(self, value):
        self.parts.append(value)
        return self

    def section(self, label, value):
        return self.text("\n\n" + label + "\n").value(value)

    def result(self):
        return "".join(self.parts).strip()


def block(*line_lists):
    return "\n".join(line for lines in line_lists for line in lines)


def snapshot(files=0, skipped=0, total=0):
    return s.CodeSnapshot(root_path="/r", summary=s.CodeSnapshotSummary(
        captured_file_count=files, skipped_file_count=skipped, captured_total_bytes=total))


RUN_A = {"learning_environment_path": "envs/a", "tag": "t1", "score": 0.5}
RUN_B = {"learning_environment_path": "envs/b", "tag": "t2"}
PLAN = s.ExploreCandidatePlanSchema(name="plan \u00e9\U0001f600", targeted_environment_paths=["envs/a"])
PLAN_JSON = "\n".join([
    "{",
    '  "name": "plan \\u00e9\\ud83d\\ude00",',
    '  "change_scope": "prompt_or_config",',
    '  "plan_summary": "",',
    '  "rationale": "",',
    '  "targeted_environment_paths": [',
    '    "envs/a"',
    "  ],",
    '  "deferred_environment_paths": [],',
    '  "target_selection_rationale": "",',
    '  "defer_rationale": "",',
    '  "affected_files_or_areas": [],',
    '  "requires_simulator_updates": false,',
    '  "simulator_update_rationale": "",',
    '  "simulator_target_areas": [],',
    '  "simulator_contract_change_kind": "none",',
    '  "simulator_backward_compatibility_notes": ""',
    "}",
])

ANCHOR_POLICIES = ["_environment_interpretation_policy", "_product_boundary_policy",
                   "_capability_authenticity_policy", "_memory_consumption_policy", "_memory_writing_policy",
                   "_skipped_file_uncertainty_policy", "_source_priority_policy"]


def anchor_input(**kw):
    fields = dict(original_code_snapshot=snapshot(), new_code_snapshot=snapshot(7, 2, 1234),
                  runs_before=[RUN_A, RUN_B], runs_after=[RUN_B])
    fields.update(kw)
    return s.ReviewAnchorInputSchema(**fields)


def expected_anchor(data, structure_analysis, change_value):
    summary = data.new_code_snapshot.summary
    p = Prompt().text("\n" + block(T.ANCHOR_INSTRUCTIONS) + "\n\n")
    for i, name in enumerate(ANCHOR_POLICIES):
        p.text("\n\n" if i else "").value(getattr(c, name)())
    p.text("\n\n" + block(T.ANCHOR_CONSTRAINTS_HEAD, T.ANCHOR_TEMPLATE, T.ANCHOR_CONSTRAINTS_TAIL))
    p.value(str(summary.captured_file_count)).text("\n- skipped_file_count: ").value(str(summary.skipped_file_count))
    p.text("\n- captured_total_bytes: ").value(str(summary.captured_total_bytes))
    p.section("Editing agent change summary:", change_value)
    p.section("Approved explore plan:", c._serialize_approved_plan(data))
    p.text("\n\n").value(c._serialize_batch_targeting_context(runs=data.runs_before, chosen_plan=data.chosen_plan))
    p.section("Environment intent:", c._serialize_environment_intent(
        simulator_grounding=data.simulator_grounding, active_environment_summaries=data.active_environment_summaries,
        active_environment_documents=data.active_environment_documents))
    p.section("Grounding files:", c._grounding_workspace_hint())
    p.section("Detailed run artifacts:", c._run_artifact_hint(before_after=True))
    p.section("Precomputed structure analysis:", c._serialize_structure_analysis(structure_analysis))
    p.section("Precomputed failure analysis:", c._serialize_failure_analysis(data.failure_analysis))
    p.section("Existing memory context:", c._serialize_memory_context(data.memory_context))
    p.text("\n\n").value(c._serialize_optimizer_scope(data.optimizer_scope))
    p.text("\n\n" + block(T.ANCHOR_CODE_DIFF) + "\n").value(c._serialize_code_diff_summary(data))
    p.section("Runs before:", c._serialize_runs(data.runs_before))
    p.section("Runs after:", c._serialize_runs(data.runs_after))
    p.text("\n")
    return p


def test_anchor_review_prompt():
    grounding = s.SimulatorGroundingSchema(active_environment_summaries=[env_summary("from-grounding")])
    data = anchor_input(
        change_summary="Changed `x`\nand y", chosen_plan=PLAN, simulator_grounding=grounding,
        active_environment_summaries=[env_summary("envs/a")],
        active_environment_documents=[env_doc("envs/a", {"description": "d"})],
        failure_analysis=s.FailureAnalysisSchema(diagnosed_issue_summary="issue"),
        optimizer_scope=s.OptimizerScopeSchema(summary="scope"),
    )
    analysis = s.StructureAnalysisSchema(summary="edited path")
    expected = expected_anchor(data, analysis, "Changed `x`\nand y")
    assert expected.fixed == 12451  # every fixed text of the anchor prompt, labels and line breaks included
    prompt = c._build_review_anchor_prompt(data, analysis)
    assert prompt == expected.result()
    assert prompt.startswith("You are reviewing a proposed code change from an optimizer.\n\nYour task:\n")
    assert "\n- captured_file_count: 7\n- skipped_file_count: 2\n- captured_total_bytes: 1234\n\n" in prompt
    # The record's own environment lists go to the intent serializer, not the grounding's.
    assert "envs/a" in prompt.split("\nEnvironment intent:\n")[1].split("\nGrounding files:\n")[0]
    assert "from-grounding" not in prompt


def test_anchor_review_prompt_empty_values():
    data = anchor_input(runs_before=[], runs_after=[], new_code_snapshot=snapshot())
    prompt = c._build_review_anchor_prompt(data, s.StructureAnalysisSchema())
    assert prompt == expected_anchor(data, s.StructureAnalysisSchema(), "").result()
    assert "\n- captured_file_count: 0\n- skipped_file_count: 0\n- captured_total_bytes: 0\n" in prompt
    assert "\nEditing agent change summary:\n\n\nApproved explore plan:\n" in prompt
    assert "\nRuns before:\n<runs />\n\nRuns after:\n<runs />" in prompt and prompt.endswith("<runs />")
    # No plan: the batch-targeting block holds no groups, and a missing analysis reads "None".
    assert "Precomputed structure analysis:\nNone\n\n" in c._build_review_anchor_prompt(data, None)


def test_anchor_review_prompt_caps_change_summary():
    data = anchor_input(change_summary="c" * 4001)
    prompt = c._build_review_anchor_prompt(data, s.StructureAnalysisSchema())
    assert "\nEditing agent change summary:\n" + "c" * 4000 + marker(1) + "\n\nApproved explore plan:\n" in prompt


def test_anchor_review_prompt_errors_pass():
    data = anchor_input()
    data.change_summary = None  # reassigned without validation: the cap cannot measure it
    with pytest.raises(TypeError):
        c._build_review_anchor_prompt(data, s.StructureAnalysisSchema())
    with pytest.raises(TypeError):
        c._build_review_anchor_prompt(anchor_input())


class Unreadable:
    """A field value that fails on any use, naming the field it stands in."""

    def __init__(self, field):
        self.field = field

    def __getattr__(self, name):
        raise RuntimeError(self.field)

    def __len__(self):
        raise RuntimeError(self.field)

    def __iter__(self):
        raise RuntimeError(self.field)


ANCHOR_FIELDS_IN_STEP_ORDER = ["new_code_snapshot", "change_summary", "chosen_plan", "diagnosis_summary",
                               "anti_overfitting_rationale", "runs_before", "simulator_grounding",
                               "failure_analysis", "memory_context", "optimizer_scope", "runs_after"]
REGRESSION_FIELDS_IN_STEP_ORDER = ["change_summary", "chosen_plan", "diagnosis_summary",
                                   "anti_overfitting_rationale", "simulator_grounding", "memory_context",
                                   "optimizer_scope", "anchor_review", "failure_analysis",
                                   "anchor_memory_update_proposals", "regression_selection",
                                   "anchor_outcome_summary", "regression_outcome_summary", "anchor_runs_before",
                                   "anchor_runs_after", "regression_runs_before", "regression_runs_after"]


@pytest.mark.parametrize("build, make, fields", [
    (lambda d: c._build_review_anchor_prompt(d, s.StructureAnalysisSchema()), anchor_input,
     ANCHOR_FIELDS_IN_STEP_ORDER),
    (lambda d: c._build_review_regression_prompt(d), lambda: regression_input(), REGRESSION_FIELDS_IN_STEP_ORDER),
], ids=["anchor", "regression"])
def test_review_prompts_first_failing_step_decides_the_error(build, make, fields):
    # The values are computed in step order: with this field and every later one unreadable, the error
    # names this field.
    for i, field in enumerate(fields):
        data = make()
        for later in fields[i:]:
            setattr(data, later, Unreadable(later))
        with pytest.raises(RuntimeError) as info:
            build(data)
        assert str(info.value) == field


REGRESSION_POLICIES = ["_environment_interpretation_policy", "_product_boundary_policy",
                       "_capability_authenticity_policy", "_shortcut_and_rebranding_policy",
                       "_memory_consumption_policy", "_memory_writing_policy", "_skipped_file_uncertainty_policy",
                       "_source_priority_policy"]


def regression_input(**kw):
    fields = dict(original_code_snapshot=snapshot(), new_code_snapshot=snapshot(3, 0, 10))
    fields.update(kw)
    return s.ReviewRegressionInputSchema(**fields)


def expected_regression(data, change, diagnosis, rationale, proposals, selection_json, anchor, regression):
    p = Prompt().text("\n" + block(T.REGRESSION_INSTRUCTIONS) + "\n\n")
    for i, name in enumerate(REGRESSION_POLICIES):
        p.text("\n\n" if i else "").value(getattr(c, name)())
    p.text("\n\n" + block(T.REGRESSION_CONSTRAINTS_HEAD, T.REGRESSION_TEMPLATE, T.REGRESSION_CONSTRAINTS_TAIL) + "\n")
    p.value(c._grounding_workspace_hint())
    p.section("Detailed run artifacts:", c._run_artifact_hint(before_after=True))
    p.text("\n" + block(T.REGRESSION_ARTIFACTS) + "\n").value(change)
    p.section("Approved explore plan:", c._serialize_approved_plan(data))
    p.section("Diagnosis summary:", diagnosis)
    p.section("Anti-overfitting rationale:", rationale)
    grounding = data.simulator_grounding
    p.section("Environment intent:", c._serialize_environment_intent(
        simulator_grounding=grounding, active_environment_summaries=grounding.active_environment_summaries,
        active_environment_documents=grounding.active_environment_documents))
    p.section("Existing memory context:", c._serialize_memory_context(data.memory_context))
    p.text("\n\n").value(c._serialize_optimizer_scope(data.optimizer_scope))
    p.section("Anchor review summary:", c._serialize_regression_review_summary(data.anchor_review))
    p.section("Precomputed structure analysis:",
              c._serialize_structure_analysis(data.anchor_review.structure_analysis))
    p.section("Precomputed failure analysis:", c._serialize_failure_analysis(data.failure_analysis))
    p.section("Provisional anchor memory proposals:", proposals)
    p.section("Regression selection summary:", selection_json)
    p.section("Anchor outcome summary:", anchor)
    p.section("Regression outcome summary:", regression)
    p.section("Anchor runs before:", c._serialize_runs(data.anchor_runs_before))
    p.section("Anchor runs after:", c._serialize_runs(data.anchor_runs_after))
    p.section("Regression runs before:", c._serialize_runs(data.regression_runs_before))
    p.section("Regression runs after:", c._serialize_runs(data.regression_runs_after))
    p.text("\n")
    return p


def test_regression_review_prompt():
    grounding = s.SimulatorGroundingSchema(
        active_environment_summaries=[env_summary("envs/a")],
        active_environment_documents=[env_doc("envs/a", {"description": "d"})])
    data = regression_input(
        anchor_runs_before=[RUN_A], anchor_runs_after=[RUN_B], regression_runs_before=[RUN_B],
        regression_runs_after=[RUN_A, RUN_B], change_summary="did x", diagnosis_summary="diag \u00e9",
        anti_overfitting_rationale="  ", chosen_plan=PLAN, simulator_grounding=grounding,
        anchor_review=s.ReviewAnchorOutputSchema(
            passed=True, structure_analysis=s.StructureAnalysisSchema(summary="anchor path"),
            memory_update_proposals=[s.MemoryUpdateProposalSchema(scope="agent")]),
        anchor_memory_update_proposals=[s.MemoryUpdateProposalSchema(scope="tag", id="t")],
        regression_selection=s.RegressionTargetSelectionOutputSchema(selections=[
            s.RegressionTargetSelectionSchema(environment_path="envs/r\u00e9", rationale="adjacent")]),
        anchor_outcome_summary=s.AnchorOutcomeSummarySchema(failure_count_delta=-1),
        regression_outcome_summary=s.RegressionOutcomeSummarySchema(observed_pattern_summary="flat"),
    )
    selection_json = "\n".join([
        "{",
        '  "status": "selected",',
        '  "failure_reason": "",',
        '  "selections": [',
        "    {",
        '      "environment_path": "envs/r\\u00e9",',
        '      "rationale": "adjacent"',
        "    }",
        "  ],",
        '  "inconsistency": ""',
        "}",
    ])
    expected = expected_regression(
        data, "did x", "diag \u00e9", "  ", "\n".join(proposal_lines(1, scope="tag", id_="t")), selection_json,
        DEFAULT_OUTCOME.replace("failure_count_delta=`0`", "failure_count_delta=`-1`"),
        DEFAULT_OUTCOME.replace("observed_pattern_summary=``", "observed_pattern_summary=`flat`"))
    assert expected.fixed == 9519  # likewise for the regression prompt
    prompt = c._build_review_regression_prompt(data)
    assert prompt == expected.result()
    assert prompt.startswith("You are performing the final regression review for an optimizer-generated code change.")
    assert "envs/a" in prompt.split("\nEnvironment intent:\n")[1].split("\nExisting memory context:\n")[0]
    assert c._build_review_regression_prompt(data=data) == prompt


def test_regression_review_prompt_empty_values():
    # Proposals inside the anchor review are not shown: only the input's own list.
    data = regression_input(anchor_review=s.ReviewAnchorOutputSchema(
        memory_update_proposals=[s.MemoryUpdateProposalSchema(scope="agent")]))
    selection_json = '{\n  "status": "selected",\n  "failure_reason": "",\n  "selections": [],\n  "inconsistency": ""\n}'
    prompt = c._build_review_regression_prompt(data)
    assert prompt == expected_regression(data, "", "None", "None", "None", selection_json, DEFAULT_OUTCOME,
                                         DEFAULT_OUTCOME).result()
    assert "\nEditing agent change summary:\n\n\nApproved explore plan:\n" in prompt
    assert "\nProvisional anchor memory proposals:\nNone\n\n" in prompt
    assert prompt.endswith("\n\nRegression runs after:\n<runs />")


def test_regression_review_prompt_caps():
    data = regression_input(change_summary="c" * 4001, diagnosis_summary="d" * 4002,
                            anti_overfitting_rationale="a" * 4003)
    prompt = c._build_review_regression_prompt(data)
    assert "\nEditing agent change summary:\n" + "c" * 4000 + marker(1) + "\n\n" in prompt
    assert "\nDiagnosis summary:\n" + "d" * 4000 + marker(2) + "\n\n" in prompt
    assert "\nAnti-overfitting rationale:\n" + "a" * 4000 + marker(3) + "\n\n" in prompt


# ---- regression-target selection ----------------------------------------------------------------------------


def expected_selection(data, cap, diagnosis, plan, rationale, tags, paths, outcome, pool):
    p = Prompt().text("\n" + block(T.SELECTION_HEAD, T.SELECTION_TEMPLATE, T.SELECTION_TAIL)).value(cap)
    p.text(" selections\n\nGrounding files:\n").value(c._grounding_workspace_hint())
    p.text("\n\nDetailed run artifacts:\n").value(c._run_artifact_hint(before_after=True))
    p.text("\n\nApproved candidate context:\nDiagnosis summary:\n").value(diagnosis)
    p.section("Chosen plan:", plan)
    p.section("Anti-overfitting rationale:", rationale)
    p.text("\n\n").value(c._serialize_batch_targeting_context(runs=data.batch_runs_before,
                                                              chosen_plan=data.chosen_plan))
    p.text("\n\n").value(c._serialize_optimizer_scope(data.optimizer_scope))
    p.section("Existing memory context:", c._serialize_memory_context(data.memory_context))
    p.section("Anchor batch tags:", tags)
    p.section("Anchor batch paths:", paths)
    p.section("Anchor outcome summary:", outcome)
    p.section("Candidate environment pool:", pool)
    p.text("\n")
    return p.result()


def test_selection_prompt():
    data = s.RegressionTargetSelectionInputSchema(
        batch_runs_before=[RUN_A, RUN_B], batch_runs_after=[{"hidden": "after-run"}], batch_tags=["t1", "t2"],
        batch_environment_paths=["envs/a", "envs/b"], diagnosis_summary="diag \u00e9", chosen_plan=PLAN,
        anti_overfitting_rationale="   ", optimizer_scope=s.OptimizerScopeSchema(summary="scope"),
        anchor_outcome_summary=s.AnchorOutcomeSummarySchema(failure_count_before=2),
        simulator_grounding=s.SimulatorGroundingSchema(active_environment_summaries=[env_summary("hidden-env")]),
        candidate_environment_summaries=[env_summary("envs/z", tags=["t3"], evaluator_ids=["e"])],
        candidate_environment_documents=[env_doc("envs/z", {"description": "zed"})], max_targets=3,
    )
    prompt = c._build_regression_target_selection_prompt(data)
    assert prompt == expected_selection(
        data, "3", "diag \u00e9", PLAN_JSON, "   ", "t1, t2", "envs/a, envs/b",
        DEFAULT_OUTCOME.replace("failure_count_before=`0`", "failure_count_before=`2`"),
        "- path=`envs/z`\n  tags=`t3`\n  target_type=`` target_import_path=``\n"
        "  evaluator_shape=`` evaluators=`e`\n  input_summary=``\n  description=`zed`")
    assert "\n- return at most 3 selections\n\nGrounding files:\n" in prompt
    assert "hidden" not in prompt
    assert PLAN_JSON == json.dumps(PLAN.model_dump(), indent=2)
    assert c._build_regression_target_selection_prompt(data=data) == prompt


def test_selection_prompt_empty_values():
    data = s.RegressionTargetSelectionInputSchema()
    prompt = c._build_regression_target_selection_prompt(data)
    assert prompt == expected_selection(data, "1", "None", "None", "None", "(none)", "(none)", DEFAULT_OUTCOME,
                                        "None")
    assert "\n- return at most 1 selections\n" in prompt
    assert prompt.startswith("You are selecting regression environments for an optimizer candidate review.")
    assert prompt.endswith("\n\nCandidate environment pool:\nNone")
    assert "\nExisting memory context:\nNone\n" in prompt
    data = s.RegressionTargetSelectionInputSchema(max_targets=0, batch_tags=["", ""], diagnosis_summary="x" * 4001)
    prompt = c._build_regression_target_selection_prompt(data)
    assert "\n- return at most 0 selections\n" in prompt
    assert "\nAnchor batch tags:\n, \n\nAnchor batch paths:\n(none)\n" in prompt
    assert "\nDiagnosis summary:\n" + "x" * 4000 + marker(1) + "\n\nChosen plan:\nNone\n" in prompt


def test_selection_prompt_arguments():
    with pytest.raises(TypeError):
        c._build_regression_target_selection_prompt()
    with pytest.raises(TypeError):
        c._build_regression_target_selection_prompt(s.RegressionTargetSelectionInputSchema(), extra=1)
    with pytest.raises(AttributeError):
        c._build_regression_target_selection_prompt(NS(max_targets=1))


# ---- memory compaction --------------------------------------------------------------------------------------


def expected_compaction(payload_json):
    p = Prompt().text("\n" + block(T.COMPACTION_INSTRUCTIONS) + "\n\n").value(c._memory_writing_policy())
    p.text("\n\nYour final response must be valid JSON matching this schema:\n" + block(T.COMPACTION_TEMPLATE)
           + "\n\nCompaction input:\n").value(payload_json).text("\n")
    return p.result()


def test_memory_compaction_prompt_empty():
    data = s.MemoryCompactionInputSchema(scope="agent", existing_contents="x" * 10000, unmanaged_prefix="# QQ-unmanaged")
    payload = "\n".join([
        "{",
        '  "scope": "agent",',
        '  "id": null,',
        '  "trigger_reasons": [],',
        '  "document_summary": {},',
        '  "allowed_headers": [],',
        '  "target_byte_cap": 0,',
        '  "guidance_bullet_cap": 0,',
        '  "evidence_entry_cap": 0,',
        '  "existing_managed_sections": [],',
        '  "new_proposals": []',
        "}",
    ])
    prompt = c._build_memory_compaction_prompt(data)
    assert prompt == expected_compaction(payload)
    assert prompt.startswith("You are compacting optimizer memory for one document.")
    assert prompt.endswith("\n  \"new_proposals\": []\n}")
    assert "QQ-unmanaged" not in prompt and "xxx" not in prompt


def test_memory_compaction_prompt_filled():
    data = s.MemoryCompactionInputSchema(
        scope="tag", id="t\u00e9", trigger_reasons=["byte_cap"], document_summary={"z": 1, "a": [True, None]},
        allowed_headers=["## Tag Meaning"], target_byte_cap=4096, guidance_bullet_cap=5, evidence_entry_cap=2,
        existing_managed_sections=[s.MemoryManagedSectionSchema(header="## Tag Meaning", bullets=["b\u2019"]),
                                   s.MemoryManagedSectionSchema(header="## Recent Evidence")],
        new_proposals=[s.MemoryUpdateProposalSchema(scope="tag", summary_bullets=["x"])],
    )
    payload = "\n".join([
        "{",
        '  "scope": "tag",',
        '  "id": "t\\u00e9",',
        '  "trigger_reasons": [',
        '    "byte_cap"',
        "  ],",
        '  "document_summary": {',
        '    "z": 1,',
        '    "a": [',
        "      true,",
        "      null",
        "    ]",
        "  },",
        '  "allowed_headers": [',
        '    "## Tag Meaning"',
        "  ],",
        '  "target_byte_cap": 4096,',
        '  "guidance_bullet_cap": 5,',
        '  "evidence_entry_cap": 2,',
        '  "existing_managed_sections": [',
        "    {",
        '      "header": "## Tag Meaning",',
        '      "bullets": [',
        '        "b\\u2019"',
        "      ]",
        "    },",
        "    {",
        '      "header": "## Recent Evidence",',
        '      "bullets": []',
        "    }",
        "  ],",
        '  "new_proposals": [',
        "    {",
        '      "scope": "tag",',
        '      "id": null,',
        '      "target_section": "",',
        '      "summary_bullets": [',
        '        "x"',
        "      ],",
        '      "guidance_claim": "",',
        '      "evidence_entry": "",',
        '      "planning_use": "",',
        '      "generalization_rationale": "",',
        '      "supersedes_or_refines": "",',
        '      "should_write": false,',
        '      "lesson_type": "failure_warning",',
        '      "memory_kind": "failure_warning",',
        '      "routing_rationale": "",',
        '      "source_tags": [],',
        '      "novelty": "new",',
        '      "evidence_strength": "moderate"',
        "    }",
        "  ]",
        "}",
    ])
    assert c._build_memory_compaction_prompt(data) == expected_compaction(payload)


def test_memory_compaction_prompt_unencodable_summary():
    data = s.MemoryCompactionInputSchema(scope="agent", document_summary={"k": {1, 2}})
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        c._build_memory_compaction_prompt(data)
    with pytest.raises(TypeError):
        c._build_memory_compaction_prompt(data, data)


# ---- optimization report ------------------------------------------------------------------------------------


def expected_report(input_json):
    return Prompt().text("\n" + block(T.REPORT_HEAD, T.REPORT_TEMPLATE, T.REPORT_TAIL) + "\n").value(
        input_json).text("\n").result()


def test_report_prompt():
    assert c._build_optimization_report_prompt(s.OptimizationReportInputSchema()) == expected_report(
        '{\n  "changes": [],\n  "risks_or_open_questions": []\n}')
    delta = s.OptimizationReportEnvironmentDeltaSchema
    data = s.OptimizationReportInputSchema(
        changes=[s.OptimizationReportChangeSchema(
            title="Caf\u00e9 fix", summary="s",
            motivating_envs=[delta(environment_path="envs/a", score_before=0.5, score_after=1.0, score_delta=0.5)],
            regression_envs=[delta(environment_path="envs/r")])],
        risks_or_open_questions=["r"])
    input_json = "\n".join([
        "{",
        '  "changes": [',
        "    {",
        '      "title": "Caf\\u00e9 fix",',
        '      "summary": "s",',
        '      "motivating_envs": [',
        "        {",
        '          "environment_path": "envs/a",',
        '          "score_before": 0.5,',
        '          "score_after": 1.0,',
        '          "score_delta": 0.5',
        "        }",
        "      ],",
        '      "regression_envs": [',
        "        {",
        '          "environment_path": "envs/r",',
        '          "score_before": null,',
        '          "score_after": null,',
        '          "score_delta": null',
        "        }",
        "      ]",
        "    }",
        "  ],",
        '  "risks_or_open_questions": [',
        '    "r"',
        "  ]",
        "}",
    ])
    prompt = c._build_optimization_report_prompt(data=data)
    assert prompt == expected_report(input_json)
    assert prompt.startswith(
        "You are writing the final human-facing optimizer report for a completed run with accepted changes.")
    with pytest.raises(TypeError):
        c._build_optimization_report_prompt(data, 1)


def test_prompt_functions_in_creation_order():
    prompt_functions = [
        "_build_failure_analysis_prompt", "_serialize_approved_plan", "_serialize_candidate_environment_pool",
        "_serialize_anchor_outcome_summary", "_serialize_environment_intent", "_serialize_regression_review_summary",
        "_serialize_memory_proposals", "_build_explore_structure_analysis_prompt", "_build_explore_diagnosis_prompt",
        "_build_explore_implementation_prompt", "_serialize_code_diff_summary", "_build_review_anchor_prompt",
        "_build_review_regression_prompt", "_build_memory_compaction_prompt", "_build_optimization_report_prompt",
        "_build_regression_target_selection_prompt",
    ]
    assert [n for n in vars(c) if n in prompt_functions] == prompt_functions
    names = list(vars(c))
    # The serializers come before the artifact functions, the last five builders after them.
    assert names.index("_serialize_memory_proposals") < names.index("_build_active_path_summary")
    assert names.index("_materialize_run_artifacts") < names.index("_build_review_anchor_prompt")
