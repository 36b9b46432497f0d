"""The semantic checks of `apis`: structure analysis, diagnosis, and the path helpers they share."""

import pytest

from kesmo_agent_backend.optimizer import schemas as s
from kesmo_agent_backend.optimizer import apis


MISSING_SUMMARY = "structure analysis is missing summary"
MISSING_RUNTIME = "structure analysis is missing active_runtime_path"
MISSING_BASIS = "structure analysis is missing active_path_basis"
NO_AREA = "structure analysis must identify at least one concrete path-bearing area"
INSPECTION = "structure analysis claims local inspection failed despite grounded local artifacts being available"


def structure(**overrides):
    fields = dict(
        summary="Support agent answering billing questions.",
        active_runtime_path="agent/main.py -> agent/tools.py",
        active_path_basis=["entry point in agent/main.py"],
        in_path_files_or_areas=["agent/tools.py"],
        agent_core_paths=[],
    )
    fields.update(overrides)
    return s.StructureAnalysisSchema(**fields)


@pytest.mark.parametrize(
    "overrides, expected",
    [
        ({}, ""),
        # every field empty: the first check reports
        (dict(summary="", active_runtime_path="", active_path_basis=[], in_path_files_or_areas=[]), MISSING_SUMMARY),
        (dict(summary=" \n\t ", active_runtime_path="", active_path_basis=[]), MISSING_SUMMARY),
        (dict(summary="\u3000\u2028"), MISSING_SUMMARY),  # Unicode white space is blank
        (dict(active_runtime_path="  "), MISSING_RUNTIME),
        (dict(active_path_basis=["", "   "]), MISSING_BASIS),
        (dict(active_path_basis=[]), MISSING_BASIS),
        (dict(in_path_files_or_areas=[], agent_core_paths=["agent/core.py"]), ""),
        (dict(in_path_files_or_areas=[" "], agent_core_paths=[""]), NO_AREA),
        (dict(in_path_files_or_areas=[], agent_core_paths=[], runtime_boundary_paths=["agent/boundary.py"]), NO_AREA),
        (dict(summary="The SANDBOX REJECTED my commands."), INSPECTION),
        (dict(active_runtime_path="unable to inspect"), INSPECTION),
        (dict(active_path_basis=["", "  Could Not Be Read  "]), INSPECTION),
        # the pieces are joined with one space, so a phrase can span them
        (dict(summary="tried the sandbox", active_runtime_path="rejected path"), INSPECTION),
        (dict(active_runtime_path="x unable to", active_path_basis=["inspect y"]), INSPECTION),
        # a blank basis entry adds nothing, not even a separator
        (dict(active_runtime_path="unable to", active_path_basis=[" ", "inspect"]), INSPECTION),
        # phrases outside the inspection text do not count
        (dict(in_path_files_or_areas=["sandbox rejected"]), ""),
        (dict(agent_core_paths=["unable to inspect"]), ""),
        (dict(agent_identity="could not be read"), ""),
        (dict(capability_bypass_risks=["sandbox rejected"]), ""),
    ],
)
def test_structure_analysis_check(overrides, expected):
    record = structure(**overrides)
    before = record.model_dump()
    assert apis._structure_analysis_semantic_error(record) == expected
    assert record.model_dump() == before  # the check writes nothing


def test_structure_analysis_check_reads_fields_by_name():
    class Partial:
        summary = "s"
        active_runtime_path = "p"
        active_path_basis = ("b",)

    assert apis._structure_analysis_semantic_error(Partial()) == NO_AREA
    Partial.agent_core_paths = ["a"]
    assert apis._structure_analysis_semantic_error(Partial()) == ""
    assert apis._structure_analysis_semantic_error(object()) == MISSING_SUMMARY


# ---- path helpers --------------------------------------------------------------------------------------


def test_normalize_target_tokens():
    assert apis._normalize_target_tokens([" env/a ", "env/a", "", "  ", "Env/A", "env /a"]) == {
        "env/a",
        "Env/A",
        "env /a",
    }
    assert apis._normalize_target_tokens([]) == set()
    assert apis._normalize_target_tokens(iter(["x"])) == {"x"}


def test_batch_environment_paths_from_runs():
    runs = [
        {"learning_environment_path": " env/a "},
        {"learning_environment_path": "env/b"},
        "not a map",
        {"learning_environment_path": None},
        {"learning_environment_path": ""},
        {"learning_environment_path": "   "},
        {"learning_environment_path": 0},
        {"learning_environment_path": False},
        {"other": "env/z"},
        {"learning_environment_path": "env/a"},
        {"learning_environment_path": 7},
        ["learning_environment_path", "env/q"],
    ]
    assert apis._batch_environment_paths_from_runs(runs) == ["env/a", "env/b", "env/a", "7"]
    assert apis._batch_environment_paths_from_runs([{"learning_environment_path": "x"}] * 3) == ["x", "x", "x"]
    assert apis._batch_environment_paths_from_runs([]) == []


# ---- diagnosis ---------------------------------------------------------------------------------------------

NO_PLAN = "diagnosis must include a chosen plan or explicit no-plan rationale"
AUTHENTICITY = "diagnosis must include capability_authenticity"
AUTH_RATIONALE = "diagnosis is missing authenticity_rationale"
PLAN_SUMMARY = "chosen plan is missing plan_summary"
CLASSIFY = "chosen plan must classify batch environments into targeted or deferred paths"
OVERLAP = "chosen plan cannot mark the same environment as both targeted and deferred"
TARGETED_OUTSIDE = "chosen plan targeted_environment_paths must come from the current batch"
DEFERRED_OUTSIDE = "chosen plan deferred_environment_paths must come from the current batch"
TARGET_ONE = "chosen plan must target at least one current batch environment"
DEFER_RATIONALE = "chosen plan deferred environments but is missing defer_rationale"
TARGET_RATIONALE = "chosen plan targeted environments but is missing target_selection_rationale"
SIM_RATIONALE = "chosen plan requires simulator updates but is missing simulator_update_rationale"
SIM_KIND = "chosen plan has invalid simulator_contract_change_kind"
SIM_NOTES = "additive simulator interface changes must describe backward compatibility notes"


def explore_input(paths):
    snapshot = s.CodeSnapshot(root_path="/code")
    return s.ExploreInputSchema(code_snapshot=snapshot, runs=[{"learning_environment_path": p} for p in paths])


def diagnosis(plan="default", **overrides):
    fields = dict(
        diagnosed_issue_summary="",
        capability_authenticity="authentic_improvement",
        authenticity_rationale="Improves the real tool path.",
    )
    if plan == "default":
        plan = dict(
            plan_summary="Retry the billing lookup.",
            targeted_environment_paths=["A"],
            deferred_environment_paths=["B"],
            target_selection_rationale="A fails on lookups.",
            defer_rationale="B is unrelated.",
        )
    if plan is not None:
        plan_fields = dict(plan)
        plan_fields.update(overrides.pop("plan_overrides", {}))
        fields["chosen_plan"] = s.ExploreCandidatePlanSchema(**plan_fields)
    fields.update(overrides)
    return s.ExploreDiagnosisSchema(**fields)


@pytest.mark.parametrize(
    "batch, record, expected",
    [
        (["A", "B"], diagnosis(), ""),
        # no plan: only the summary counts
        (["A"], diagnosis(plan=None, diagnosed_issue_summary=" \n "), NO_PLAN),
        (["A"], diagnosis(plan=None, diagnosed_issue_summary="Nothing to fix.", capability_authenticity=""), ""),
        # diagnosis-level checks, in order
        (["A", "B"], diagnosis(capability_authenticity="Authentic_improvement"), AUTHENTICITY),
        (["A", "B"], diagnosis(capability_authenticity="unclear "), AUTHENTICITY),
        (["A", "B"], diagnosis(capability_authenticity="parallel_subsystem"), ""),
        (
            ["A", "B"],
            diagnosis(authenticity_rationale=" ", plan_overrides=dict(plan_summary="")),
            AUTH_RATIONALE,
        ),
        (["A", "B"], diagnosis(plan_overrides=dict(plan_summary="\t")), PLAN_SUMMARY),
        # targeting: stripping, exact comparison
        (["A", "B"], diagnosis(plan_overrides=dict(targeted_environment_paths=["  A  "])), ""),
        (["A", "B"], diagnosis(plan_overrides=dict(targeted_environment_paths=["a"])), TARGETED_OUTSIDE),
        (
            ["A", "B"],
            diagnosis(plan_overrides=dict(targeted_environment_paths=[], deferred_environment_paths=[])),
            CLASSIFY,
        ),
        (
            ["A", "B"],
            diagnosis(plan_overrides=dict(targeted_environment_paths=[" "], deferred_environment_paths=[""])),
            CLASSIFY,
        ),
        # the overlap is found before the batch membership
        (
            ["A", "B"],
            diagnosis(plan_overrides=dict(targeted_environment_paths=["Z"], deferred_environment_paths=["Z "])),
            OVERLAP,
        ),
        (["A", "B"], diagnosis(plan_overrides=dict(deferred_environment_paths=["C"])), DEFERRED_OUTSIDE),
        (
            ["A", "B"],
            diagnosis(plan_overrides=dict(targeted_environment_paths=[], deferred_environment_paths=["A", "B"])),
            TARGET_ONE,
        ),
        (["A", "B"], diagnosis(plan_overrides=dict(deferred_environment_paths=[" "], defer_rationale=" ")), DEFER_RATIONALE),
        (["A", "B"], diagnosis(plan_overrides=dict(defer_rationale="")), DEFER_RATIONALE),
        (["A", "B"], diagnosis(plan_overrides=dict(target_selection_rationale="")), TARGET_RATIONALE),
        # the rationales are required only for lists the planner wrote
        (
            ["A"],
            diagnosis(plan_overrides=dict(deferred_environment_paths=[], defer_rationale="")),
            "",
        ),
        # an empty batch: nothing has to be targeted, and nothing may be named
        (
            [],
            diagnosis(
                plan_overrides=dict(
                    targeted_environment_paths=[],
                    deferred_environment_paths=[],
                    target_selection_rationale="",
                    defer_rationale="",
                )
            ),
            "",
        ),
        ([], diagnosis(), TARGETED_OUTSIDE),
        # simulator
        (["A", "B"], diagnosis(plan_overrides=dict(requires_simulator_updates=True)), SIM_RATIONALE),
        (
            ["A", "B"],
            diagnosis(plan_overrides=dict(requires_simulator_updates=True, simulator_update_rationale="new field")),
            "",
        ),
        (["A", "B"], diagnosis(plan_overrides=dict(simulator_update_rationale="  ")), ""),
        (["A", "B"], diagnosis(plan_overrides=dict(simulator_contract_change_kind="")), SIM_KIND),
        (["A", "B"], diagnosis(plan_overrides=dict(simulator_contract_change_kind="None")), SIM_KIND),
        (["A", "B"], diagnosis(plan_overrides=dict(simulator_contract_change_kind="additive_interface")), SIM_NOTES),
        (
            ["A", "B"],
            diagnosis(
                plan_overrides=dict(
                    simulator_contract_change_kind="additive_interface",
                    simulator_backward_compatibility_notes="old clients ignore it",
                )
            ),
            "",
        ),
        (["A", "B"], diagnosis(plan_overrides=dict(simulator_contract_change_kind="internal_only")), ""),
    ],
)
def test_diagnosis_check(batch, record, expected):
    data = explore_input(batch)
    before = record.model_dump()
    assert apis._diagnosis_semantic_error(data, record) == expected
    assert record.model_dump() == before


def test_diagnosis_check_batch_ignores_runs_without_a_path():
    data = s.ExploreInputSchema(
        code_snapshot=s.CodeSnapshot(root_path="/code"),
        runs=[{"learning_environment_path": " "}, {"learning_environment_path": None}, {}, {"x": 1}],
    )
    # an empty batch: a plan without targeting passes, any named path is outside the batch
    record = diagnosis(plan_overrides=dict(targeted_environment_paths=[], deferred_environment_paths=[]))
    assert apis._diagnosis_semantic_error(data, record) == ""
    assert apis._diagnosis_semantic_error(data, diagnosis()) == TARGETED_OUTSIDE


def test_diagnosis_check_uses_the_rebound_helpers(monkeypatch):
    monkeypatch.setattr(apis, "_batch_environment_paths_from_runs", lambda runs: ["A", "B", "C"])
    record = diagnosis(plan_overrides=dict(deferred_environment_paths=["C"]))
    assert apis._diagnosis_semantic_error(explore_input([]), record) == ""


# ---- targeting back-fill -----------------------------------------------------------------------------------

TARGETED_TEXT = "This subset is the best coherent progress target for one turn based on the current batch evidence."
DEFERRED_TEXT = "These environments are deferred so one turn is not forced to cover unrelated failures."


def planned(**plan_fields):
    return s.ExploreDiagnosisSchema(chosen_plan=s.ExploreCandidatePlanSchema(**plan_fields))


@pytest.mark.parametrize(
    "batch, plan_fields, targeted, deferred, target_rationale, defer_rationale",
    [
        # empty lists take the batch (order, duplicates); every batch path is targeted
        (["A", "B", "A"], {}, ["A", "B", "A"], [], TARGETED_TEXT, ""),
        (["A", "B", "C"], dict(targeted_environment_paths=["A"]), ["A"], ["B", "C"], TARGETED_TEXT, DEFERRED_TEXT),
        # a list of blanks is not empty: it stays, and still gets its rationale
        (["A", "B"], dict(targeted_environment_paths=[" "]), [" "], ["A", "B"], TARGETED_TEXT, DEFERRED_TEXT),
        # membership uses the stripped set
        (["A", "B"], dict(targeted_environment_paths=["  A "]), ["  A "], ["B"], TARGETED_TEXT, DEFERRED_TEXT),
        # a filled targeted list leaves out the deferred paths (stripped membership, order, duplicates)
        (["A", "B", "A", "C"], dict(deferred_environment_paths=[" B "]), ["A", "A", "C"], [" B "], TARGETED_TEXT,
         DEFERRED_TEXT),
        # everything deferred: nothing to target
        (["A", "B"], dict(deferred_environment_paths=["A", "B"]), [], ["A", "B"], "", DEFERRED_TEXT),
        # no batch: nothing is filled, written lists still get their rationales
        ([], {}, [], [], "", ""),
        ([], dict(deferred_environment_paths=["Q"]), [], ["Q"], "", DEFERRED_TEXT),
        # written lists and rationales stay; a white-space rationale is blank
        (
            ["A", "B"],
            dict(
                targeted_environment_paths=["B"],
                deferred_environment_paths=["Z"],
                target_selection_rationale="mine",
                defer_rationale=" \n",
            ),
            ["B"],
            ["Z"],
            "mine",
            DEFERRED_TEXT,
        ),
    ],
)
def test_backfill_diagnosis(batch, plan_fields, targeted, deferred, target_rationale, defer_rationale):
    record = planned(**plan_fields)
    plan = record.chosen_plan
    result = apis._backfill_diagnosis_batch_targeting(explore_input(batch), record)
    assert result is record and result.chosen_plan is plan
    assert plan.targeted_environment_paths == targeted
    assert plan.deferred_environment_paths == deferred
    assert plan.target_selection_rationale == target_rationale
    assert plan.defer_rationale == defer_rationale


def test_backfilled_deferred_only_plan_passes_or_fails_the_check():
    # a planner that wrote only its deferred list gets the rest of the batch as its target
    record = planned(plan_summary="p", deferred_environment_paths=["env/b"])
    record.capability_authenticity, record.authenticity_rationale = "authentic_improvement", "r"
    data = explore_input(["env/a", "env/b"])
    assert apis._diagnosis_semantic_error(data, apis._backfill_diagnosis_batch_targeting(data, record)) == ""
    # deferring the whole batch leaves no target, which the check reports as such
    record.chosen_plan = s.ExploreCandidatePlanSchema(plan_summary="p", deferred_environment_paths=["env/a", "env/b"])
    assert apis._diagnosis_semantic_error(data, apis._backfill_diagnosis_batch_targeting(data, record)) == (
        "chosen plan must target at least one current batch environment")


def test_backfill_diagnosis_without_plan_and_list_identity():
    record = s.ExploreDiagnosisSchema(diagnosed_issue_summary="x")
    before = record.model_dump()
    assert apis._backfill_diagnosis_batch_targeting(explore_input(["A"]), record) is record
    assert record.model_dump() == before
    # a filled list is the plan's own, not the caller's batch list
    record = planned()
    data = explore_input(["A"])
    apis._backfill_diagnosis_batch_targeting(data, record)
    record.chosen_plan.targeted_environment_paths.append("B")
    assert [r["learning_environment_path"] for r in data.runs] == ["A"]


PROGRESS_ACCEPTED = "Accepted partial progress on the targeted subset."
PROGRESS_REJECTED = "The proposed change did not make acceptable progress on the targeted subset."


def anchor_input(before_paths, plan=None, after_paths=()):
    snapshot = s.CodeSnapshot(root_path="/code")
    return s.ReviewAnchorInputSchema(
        original_code_snapshot=snapshot,
        new_code_snapshot=snapshot,
        runs_before=[{"learning_environment_path": p} for p in before_paths],
        runs_after=[{"learning_environment_path": p} for p in after_paths],
        chosen_plan=None if plan is None else s.ExploreCandidatePlanSchema(**plan),
    )


@pytest.mark.parametrize(
    "review, plan, before, targeted, deferred",
    [
        ({}, dict(targeted_environment_paths=["A"], deferred_environment_paths=["B"]), ["X"], ["A"], ["B"]),
        ({}, None, ["A", "B"], ["A", "B"], []),
        (dict(targeted_environment_paths=["A"]), None, ["A", "B"], ["A"], ["B"]),
        ({}, dict(targeted_environment_paths=["A"]), ["A", "B"], ["A"], ["B"]),
        (
            dict(targeted_environment_paths=["R"], deferred_environment_paths=["S"]),
            dict(targeted_environment_paths=["A"], deferred_environment_paths=["B"]),
            ["A", "B"],
            ["R"],
            ["S"],
        ),
        ({}, None, [], [], []),
        # a filled targeted list leaves out the deferred paths, from the reviewer or from the plan
        (dict(deferred_environment_paths=[" B"]), None, ["A", "B", "A"], ["A", "A"], [" B"]),
        ({}, dict(deferred_environment_paths=["B"]), ["A", "B"], ["A"], ["B"]),
        (dict(deferred_environment_paths=["A", "B"]), None, ["A", "B"], [], ["A", "B"]),
    ],
)
def test_backfill_review_anchor_targeting(review, plan, before, targeted, deferred):
    data = anchor_input(before, plan, after_paths=["AFTER"])
    plan_before = None if data.chosen_plan is None else data.chosen_plan.model_dump()
    output = s.ReviewAnchorOutputSchema(**review)
    assert apis._backfill_review_anchor_targeting(data, output) is output
    assert output.targeted_environment_paths == targeted
    assert output.deferred_environment_paths == deferred
    if data.chosen_plan is not None:
        assert data.chosen_plan.model_dump() == plan_before
        assert output.targeted_environment_paths is not data.chosen_plan.targeted_environment_paths
        assert output.deferred_environment_paths is not data.chosen_plan.deferred_environment_paths


@pytest.mark.parametrize(
    "passed, given, expected",
    [
        (True, "", PROGRESS_ACCEPTED),
        (False, "  ", PROGRESS_REJECTED),
        (True, "Mixed results.", "Mixed results."),
    ],
)
def test_backfill_review_anchor_progress(passed, given, expected):
    output = s.ReviewAnchorOutputSchema(passed=passed, progress_assessment=given)
    apis._backfill_review_anchor_targeting(anchor_input(["A"]), output)
    assert output.progress_assessment == expected
