"""Every record's fields checked against the data model as documented: order, annotation text, default
(fixed value or fresh per record), required fields and numeric bounds. The table below is written from the
documentation of the records, independently of the module's own table."""
import ast
import json
import os

import pydantic
import pytest

from kesmo_agent_backend.optimizer import schemas as s

REQ = object()  # required


class New:
    """Default built by a factory, fresh for every record: a list, a map or a default record."""

    def __init__(self, value, record=None):
        self.value = value
        self.record = record  # for a record built with given values: its class name


L = New([])
M = New({})


def rec(name):
    return New(name)


EXCLUDED_PARTS = [".venv", "venv", "node_modules", "dist", "build", "target", ".pytest_cache", ".mypy_cache",
                  ".ruff_cache", ".cache", ".tox", "site-packages"]

ge0, ge1, gt0 = ("ge", 0), ("ge", 1), ("gt", 0)
S, I, B, LS, MAP, RUNS = "str", "int", "bool", "list[str]", "dict[str, Any]", "list[dict[str, Any]]"
OS, OI, OF = "str | None", "int | None", "float | None"
PLAN = "ExploreCandidatePlanSchema | None"

ENV_OUTCOME = [
    ("environment_path", S, ""), ("environment_description", S, ""), ("score_before", OF, None),
    ("score_after", OF, None), ("score_delta", OF, None), ("failed_before", B, False), ("failed_after", B, False),
]


def outcome_summary(entry):
    return [
        ("environment_summaries", f"list[{entry}]", L), ("aggregate_score_before", OF, None),
        ("aggregate_score_after", OF, None), ("aggregate_score_delta", OF, None),
        ("failure_count_before", I, 0, ge0), ("failure_count_after", I, 0, ge0), ("failure_count_delta", I, 0),
        ("evaluator_changes", LS, L), ("observed_pattern_summary", S, ""),
    ]


DECISION = [
    ("status", S, "reviewed"),  # empty by declaration, filled by the validator
    ("failure_reason", S, ""), ("passed", B, False), ("notes", S, ""), ("decision_summary", S, ""),
    ("mechanism_verdict", S, ""), ("capability_authenticity", S, ""), ("authenticity_rationale", S, ""),
    ("acceptance_basis", S, ""), ("signals", "ReviewSignalsSchema", rec("ReviewSignalsSchema")),
    ("memory_update_proposals", "list[MemoryUpdateProposalSchema]", L), ("inconsistency", S, ""),
]

# class -> fields in declaration order: (name, annotation text, default or REQ or New(...)[, bound]).
# Inherited fields of the two review outputs are listed with `None` as annotation (not declared by the class).
SPEC = {
    "CodeFileEntry": [
        ("path", S, REQ), ("content", S, REQ), ("size_bytes", I, REQ, ge0), ("content_hash", S, REQ),
        ("status", "CodeFileStatus", s.CodeFileStatus.UNCHANGED),
    ],
    "SkippedFileEntry": [("path", S, REQ), ("reason", "SkippedFileReason", REQ), ("size_bytes", OI, None, ge0)],
    "CodeSnapshotCaptureConfig": [
        ("max_total_bytes", I, 512000, gt0), ("max_file_bytes", I, 64000, gt0), ("include_hidden", B, False),
        ("whitelisted_paths", LS, L), ("excluded_path_prefixes", LS, L),
        ("excluded_path_parts", LS, New(EXCLUDED_PARTS)),
    ],
    "CodeSnapshotSummary": [
        ("captured_file_count", I, REQ, ge0), ("skipped_file_count", I, REQ, ge0),
        ("captured_total_bytes", I, REQ, ge0),
    ],
    "CodeSnapshot": [
        ("root_path", S, REQ), ("files", "list[CodeFileEntry]", L), ("skipped_files", "list[SkippedFileEntry]", L),
        ("capture_config", "CodeSnapshotCaptureConfig", rec("CodeSnapshotCaptureConfig")),
        ("summary", "CodeSnapshotSummary",
         New({"captured_file_count": 0, "skipped_file_count": 0, "captured_total_bytes": 0}, "CodeSnapshotSummary")),
    ],
    "MemoryDocumentSchema": [
        ("scope", S, REQ), ("id", OS, None), ("path", S, REQ), ("contents", S, ""),
        ("managed_sections", "list['MemoryStructuredSectionSchema']", L), ("latest_guidance_bullets", LS, L),
        ("latest_evidence_bullets", LS, L),
    ],
    "MemoryStructuredBulletSchema": [("text", S, ""), ("relative_recency_rank", OI, None, ge1)],
    "MemoryStructuredSectionSchema": [("header", S, ""), ("bullets", "list[MemoryStructuredBulletSchema]", L)],
    "TagRecordSchema": [("name", S, REQ), ("description", S, ""), ("memory", S, ""), ("metrics", MAP, M)],
    "MemoryContextSchema": [
        ("agent", "MemoryDocumentSchema | None", None), ("tags", "list[MemoryDocumentSchema]", L),
        ("tag_records", "list[TagRecordSchema]", L),
    ],
    "OptimizerScopeSchema": [
        ("version", S, "kesmo.optimizer_scope.v1"), ("allowed_change_scope", S, ""), ("keep_models_fixed", B, True),
        ("allowed_model_candidates", LS, L), ("allow_api_key_backed_tools", B, False),
        ("inferred_model_providers", LS, L), ("created_at", S, ""), ("summary", S, ""),
    ],
    "GroundingArtifactSchema": [("path", S, ""), ("contents", MAP, M)],
    "ActiveEnvironmentSummarySchema": [
        ("environment_id", S, ""), ("environment_path", S, ""), ("environment_description", S, ""),
        ("tags", LS, L), ("target_type", S, ""), ("target_import_path", S, ""), ("replay_mode", S, ""),
        ("input_summary", S, ""), ("evaluator_ids", LS, L), ("evaluator_descriptions", LS, L),
        ("evaluator_shape", S, ""),
    ],
    "ActiveEnvironmentDocumentSchema": [("environment_id", S, ""), ("environment_path", S, ""), ("contents", MAP, M)],
    "SimulatorSummarySchema": [("simulator_dir", S, ""), ("entrypoints", LS, L), ("notable_files", LS, L)],
    "SimulatorGroundingSchema": [
        ("learning_env_context", "GroundingArtifactSchema", rec("GroundingArtifactSchema")),
        ("mock_manifest", "GroundingArtifactSchema", rec("GroundingArtifactSchema")),
        ("runtime_manifest", "GroundingArtifactSchema", rec("GroundingArtifactSchema")),
        ("simulator_summary", "SimulatorSummarySchema", rec("SimulatorSummarySchema")),
        ("active_environment_summaries", "list[ActiveEnvironmentSummarySchema]", L),
        ("active_environment_documents", "list[ActiveEnvironmentDocumentSchema]", L),
    ],
    "MemoryUpdateProposalSchema": [
        ("scope", S, REQ), ("id", OS, None), ("target_section", S, ""), ("summary_bullets", LS, L),
        ("guidance_claim", S, ""), ("evidence_entry", S, ""), ("planning_use", S, ""),
        ("generalization_rationale", S, ""), ("supersedes_or_refines", S, ""), ("should_write", B, False),
        ("lesson_type", S, "failure_warning"), ("memory_kind", S, "failure_warning"), ("routing_rationale", S, ""),
        ("source_tags", LS, L), ("novelty", S, "new"), ("evidence_strength", S, "moderate"),
    ],
    "MemoryManagedSectionSchema": [("header", S, ""), ("bullets", LS, L)],
    "MemoryCompactionInputSchema": [
        ("scope", S, REQ), ("id", OS, None), ("existing_contents", S, ""), ("unmanaged_prefix", S, ""),
        ("existing_managed_sections", "list[MemoryManagedSectionSchema]", L),
        ("new_proposals", "list[MemoryUpdateProposalSchema]", L), ("document_summary", MAP, M),
        ("trigger_reasons", LS, L), ("allowed_headers", LS, L), ("target_byte_cap", I, 0, ge0),
        ("guidance_bullet_cap", I, 0, ge0), ("evidence_entry_cap", I, 0, ge0),
    ],
    "MemoryCompactionOutputSchema": [
        ("status", S, "compacted"), ("failure_reason", S, ""),
        ("managed_sections", "list[MemoryManagedSectionSchema]", L), ("summary", S, ""), ("rationale", S, ""),
        ("rewrite_kind", S, ""), ("inconsistency", S, ""),
    ],
    "ExploreCandidatePlanSchema": [
        ("name", S, ""), ("change_scope", S, "prompt_or_config"), ("plan_summary", S, ""), ("rationale", S, ""),
        ("targeted_environment_paths", LS, L), ("deferred_environment_paths", LS, L),
        ("target_selection_rationale", S, ""), ("defer_rationale", S, ""), ("affected_files_or_areas", LS, L),
        ("requires_simulator_updates", B, False), ("simulator_update_rationale", S, ""),
        ("simulator_target_areas", LS, L), ("simulator_contract_change_kind", S, "none"),
        ("simulator_backward_compatibility_notes", S, ""),
    ],
    "ExploreDiagnosisSchema": [
        ("diagnosed_issue_summary", S, ""), ("intended_capability_or_user_expectation", S, ""),
        ("capability_authenticity", S, ""), ("authenticity_rationale", S, ""), ("grounded_external_notes", LS, L),
        ("chosen_plan", PLAN, None), ("anti_overfitting_rationale", S, ""), ("inconsistency", S, ""),
    ],
    "FailureAnalysisSchema": [
        ("diagnosed_issue_summary", S, ""), ("mechanism_class", S, ""), ("evidence_highlights", LS, L),
        ("recommended_constraints", LS, L), ("grounded_external_notes", LS, L), ("primary_warning", S, ""),
        ("inconsistency", S, ""),
    ],
    "StructureAnalysisSchema": [
        ("summary", S, ""), ("agent_identity", S, ""), ("active_runtime_path", S, ""), ("active_path_basis", LS, L),
        ("in_path_files_or_areas", LS, L), ("agent_core_paths", LS, L), ("runtime_boundary_paths", LS, L),
        ("capability_bypass_risks", LS, L), ("allowed_solution_classes", LS, L),
        ("disallowed_solution_classes", LS, L), ("inconsistency", S, ""),
    ],
    "ExploreInputSchema": [
        ("code_snapshot", "CodeSnapshot", REQ), ("runs", RUNS, REQ),
        ("memory_context", "MemoryContextSchema", rec("MemoryContextSchema")),
        ("optimizer_scope", "OptimizerScopeSchema", rec("OptimizerScopeSchema")),
        ("simulator_grounding", "SimulatorGroundingSchema", rec("SimulatorGroundingSchema")),
        ("active_environment_summaries", "list[ActiveEnvironmentSummarySchema]", L),
        ("active_environment_documents", "list[ActiveEnvironmentDocumentSchema]", L),
    ],
    "ExploreOutputSchema": [
        ("new_code_snapshot", "CodeSnapshot", REQ), ("status", S, "no_change"), ("failure_reason", S, ""),
        ("failure_analysis", "FailureAnalysisSchema", rec("FailureAnalysisSchema")),
        ("diagnosis", "ExploreDiagnosisSchema", rec("ExploreDiagnosisSchema")),
        ("structure_analysis", "StructureAnalysisSchema", rec("StructureAnalysisSchema")),
        ("change_summary", S, ""),
    ],
    "ReviewAnchorInputSchema": [
        ("original_code_snapshot", "CodeSnapshot", REQ), ("new_code_snapshot", "CodeSnapshot", REQ),
        ("runs_before", RUNS, REQ), ("runs_after", RUNS, REQ), ("change_summary", S, ""),
        ("diagnosis_summary", S, ""), ("chosen_plan", PLAN, None), ("anti_overfitting_rationale", S, ""),
        ("failure_analysis", "FailureAnalysisSchema", rec("FailureAnalysisSchema")),
        ("memory_context", "MemoryContextSchema", rec("MemoryContextSchema")),
        ("optimizer_scope", "OptimizerScopeSchema", rec("OptimizerScopeSchema")),
        ("simulator_grounding", "SimulatorGroundingSchema", rec("SimulatorGroundingSchema")),
        ("active_environment_summaries", "list[ActiveEnvironmentSummarySchema]", L),
        ("active_environment_documents", "list[ActiveEnvironmentDocumentSchema]", L),
    ],
    "AnchorEnvironmentOutcomeSummarySchema": ENV_OUTCOME,
    "AnchorOutcomeSummarySchema": outcome_summary("AnchorEnvironmentOutcomeSummarySchema"),
    "RegressionEnvironmentOutcomeSummarySchema": ENV_OUTCOME,
    "RegressionOutcomeSummarySchema": outcome_summary("RegressionEnvironmentOutcomeSummarySchema"),
    "OptimizationReportEnvironmentDeltaSchema": [
        ("environment_path", S, ""), ("score_before", OF, None), ("score_after", OF, None), ("score_delta", OF, None),
    ],
    "OptimizationReportChangeSchema": [
        ("title", S, ""), ("summary", S, ""),
        ("motivating_envs", "list[OptimizationReportEnvironmentDeltaSchema]", L),
        ("regression_envs", "list[OptimizationReportEnvironmentDeltaSchema]", L),
    ],
    "OptimizationReportChangeTitleSchema": [("title", S, "")],
    "OptimizationReportInputSchema": [
        ("changes", "list[OptimizationReportChangeSchema]", L), ("risks_or_open_questions", LS, L),
    ],
    "OptimizationReportOutputSchema": [
        ("changes", "list[OptimizationReportChangeTitleSchema]", L), ("title", S, ""), ("summary", S, ""),
        ("inconsistency", S, ""),
    ],
    "RegressionTargetSelectionInputSchema": [
        ("batch_runs_before", RUNS, L), ("batch_runs_after", RUNS, L), ("batch_tags", LS, L),
        ("batch_environment_paths", LS, L), ("diagnosis_summary", S, ""), ("chosen_plan", PLAN, None),
        ("anti_overfitting_rationale", S, ""),
        ("memory_context", "MemoryContextSchema", rec("MemoryContextSchema")),
        ("optimizer_scope", "OptimizerScopeSchema", rec("OptimizerScopeSchema")),
        ("anchor_outcome_summary", "AnchorOutcomeSummarySchema", rec("AnchorOutcomeSummarySchema")),
        ("simulator_grounding", "SimulatorGroundingSchema", rec("SimulatorGroundingSchema")),
        ("candidate_environment_summaries", "list[ActiveEnvironmentSummarySchema]", L),
        ("candidate_environment_documents", "list[ActiveEnvironmentDocumentSchema]", L),
        ("max_targets", I, 1, ge0),
    ],
    "RegressionTargetSelectionSchema": [("environment_path", S, ""), ("rationale", S, "")],
    "RegressionTargetSelectionOutputSchema": [
        ("status", S, "selected"), ("failure_reason", S, ""),
        ("selections", "list[RegressionTargetSelectionSchema]", L), ("inconsistency", S, ""),
    ],
    "ReviewSignalsSchema": [
        ("boundary_violations", LS, L), ("path_mismatch_signals", LS, L), ("overfitting_signals", LS, L),
        ("capability_shortcuts", LS, L), ("regression_risks", LS, L),
    ],
    "ReviewDecisionOutputSchema": DECISION,
    "ReviewAnchorOutputSchema": [(f[0], None) + f[2:] for f in DECISION] + [
        ("structure_analysis", "StructureAnalysisSchema", rec("StructureAnalysisSchema")),
        ("targeted_environment_paths", LS, L), ("deferred_environment_paths", LS, L),
        ("progress_assessment", S, ""),
    ],
    "ReviewRegressionInputSchema": [
        ("original_code_snapshot", "CodeSnapshot", REQ), ("new_code_snapshot", "CodeSnapshot", REQ),
        ("anchor_runs_before", RUNS, L), ("anchor_runs_after", RUNS, L), ("regression_runs_before", RUNS, L),
        ("regression_runs_after", RUNS, L), ("change_summary", S, ""), ("diagnosis_summary", S, ""),
        ("chosen_plan", PLAN, None), ("anti_overfitting_rationale", S, ""),
        ("failure_analysis", "FailureAnalysisSchema", rec("FailureAnalysisSchema")),
        ("memory_context", "MemoryContextSchema", rec("MemoryContextSchema")),
        ("optimizer_scope", "OptimizerScopeSchema", rec("OptimizerScopeSchema")),
        ("simulator_grounding", "SimulatorGroundingSchema", rec("SimulatorGroundingSchema")),
        ("anchor_review", "ReviewAnchorOutputSchema", rec("ReviewAnchorOutputSchema")),
        ("anchor_memory_update_proposals", "list[MemoryUpdateProposalSchema]", L),
        ("regression_selection", "RegressionTargetSelectionOutputSchema",
         rec("RegressionTargetSelectionOutputSchema")),
        ("anchor_outcome_summary", "AnchorOutcomeSummarySchema", rec("AnchorOutcomeSummarySchema")),
        ("regression_outcome_summary", "RegressionOutcomeSummarySchema", rec("RegressionOutcomeSummarySchema")),
    ],
    "ReviewRegressionOutputSchema": [(f[0], None) + f[2:] for f in DECISION],
    "OptimizeResultSchema": [
        ("run_id", S, ""), ("artifact_dir", OS, None), ("optimizer_debug_artifact_path", OS, None),
        ("source_workspace_path", S, ""), ("worktree_code_path", S, ""), ("attempted_batches", I, 0, ge0),
        ("attempted_turns", I, 0, ge0), ("attempted_updates", I, 0, ge0), ("accepted_updates", I, 0, ge0),
        ("anchor_rejections", I, 0, ge0), ("scheduled_environment_count", I, 0, ge0),
        ("failed_environment_runs", I, 0, ge0), ("memory_writes_applied", I, 0, ge0),
        ("memory_compactions_performed", I, 0, ge0), ("early_stop_triggered", B, False),
        ("early_stop_reason", S, ""), ("early_stop_aggregate_score", OF, None),
        ("early_stop_min_environment_score", OF, None), ("early_stop_covered_environment_count", I, 0, ge0),
        ("early_stop_total_environment_count", I, 0, ge0), ("early_stop_confirmation_turns_required", I, 0, ge0),
        ("early_stop_confirmation_turns_observed", I, 0, ge0), ("early_stop_ewma_alpha", OF, None),
        ("accepted_turn_indices", "list[int]", L), ("rejected_turn_indices", "list[int]", L),
        ("status", S, "no_environments"), ("notes", LS, L), ("warnings", LS, L),
    ],
}

# A valid value for each type a required field has.
SAMPLE = {
    "str": "x",
    "int": 3,
    "SkippedFileReason": "excluded_path",
    "list[dict[str, Any]]": [],
    "CodeSnapshot": {"root_path": "/r"},
}


def required_kwargs(name):
    return {f[0]: SAMPLE[f[1]] for f in SPEC[name] if f[2] is REQ}


def test_table_covers_every_record():
    records = [n for n, c in vars(s).items() if isinstance(c, type) and issubclass(c, pydantic.BaseModel)
               and c.__module__ == s.__name__]
    assert sorted(records) == sorted(SPEC)
    assert len(records) == 45


@pytest.mark.parametrize("name", sorted(SPEC))
def test_field_order_and_annotation_texts(name):
    cls = getattr(s, name)
    assert list(cls.model_fields) == [f[0] for f in SPEC[name]]
    declared = {f[0]: f[1] for f in SPEC[name] if f[1] is not None}
    assert dict(cls.__dict__.get("__annotations__", {})) == declared
    assert list(cls.__dict__.get("__annotations__", {})) == list(declared)


def check_default(value, expected, other):
    if isinstance(expected, New):
        if isinstance(expected.value, str):  # a default record of that class
            cls = getattr(s, expected.value)
            assert type(value) is cls
            assert value == cls()
        elif expected.record:
            assert type(value) is getattr(s, expected.record)
            assert value.model_dump() == expected.value
        else:
            assert type(value) is type(expected.value)
            assert value == expected.value
        assert value is not other  # fresh per record
    elif isinstance(expected, s.StrEnum):
        assert value is expected
    else:
        assert type(value) is type(expected)
        assert value == expected


@pytest.mark.parametrize("name", sorted(SPEC))
def test_defaults_and_fresh_factories(name):
    cls = getattr(s, name)
    kwargs = required_kwargs(name)
    first, second = cls(**kwargs), cls(**kwargs)
    for field in SPEC[name]:
        if field[2] is REQ:
            continue
        check_default(getattr(first, field[0]), field[2], getattr(second, field[0]))
    # The same defaults when the record is validated from JSON without those keys.
    from_json = cls.model_validate_json(json.dumps(kwargs))
    assert from_json == first


@pytest.mark.parametrize("name", sorted(SPEC))
def test_required_fields(name):
    cls = getattr(s, name)
    required = [f[0] for f in SPEC[name] if f[2] is REQ]
    if not required:
        cls()
        return
    with pytest.raises(pydantic.ValidationError) as err:
        cls()
    assert sorted(e["loc"] for e in err.value.errors()) == sorted((f,) for f in required)
    assert {e["type"] for e in err.value.errors()} == {"missing"}
    kwargs = required_kwargs(name)
    for field in required:
        partial = {k: v for k, v in kwargs.items() if k != field}
        with pytest.raises(pydantic.ValidationError) as err:
            cls(**partial)
        assert [(e["loc"], e["type"]) for e in err.value.errors()] == [((field,), "missing")]


BOUNDED = [(name, f[0], f[1], f[2], f[3]) for name in sorted(SPEC) for f in SPEC[name] if len(f) > 3]


def test_bounded_fields_are_the_documented_ones():
    assert len([b for b in BOUNDED if b[0] == "OptimizeResultSchema"]) == 13
    bounded = {(b[0], b[1]) for b in BOUNDED}
    for name in SPEC:
        for field_name, field in getattr(s, name).model_fields.items():
            assert bool(field.metadata) == ((name, field_name) in bounded), (name, field_name)


@pytest.mark.parametrize("name,field,annotation,default,bound", BOUNDED,
                         ids=[f"{b[0]}.{b[1]}" for b in BOUNDED])
def test_numeric_bounds(name, field, annotation, default, bound):
    cls = getattr(s, name)
    kind, limit = bound
    lowest = limit if kind == "ge" else limit + 1
    kwargs = required_kwargs(name)
    assert getattr(cls(**{**kwargs, field: lowest}), field) == lowest
    with pytest.raises(pydantic.ValidationError) as err:
        cls(**{**kwargs, field: lowest - 1})
    assert [(e["loc"], e["type"]) for e in err.value.errors()] == [
        ((field,), "greater_than_equal" if kind == "ge" else "greater_than")]
    if annotation.endswith("| None"):
        assert getattr(cls(**{**kwargs, field: None}), field) is None


def test_unbounded_delta_may_be_negative():
    for cls in (s.AnchorOutcomeSummarySchema, s.RegressionOutcomeSummarySchema):
        assert cls(failure_count_delta=-3).failure_count_delta == -3


# ---- the type stubs ---------------------------------------------------------------------------------------

STUB = os.path.join(os.path.dirname(__file__), "..", "src", "kesmo_agent_backend", "optimizer", "schemas.pyi")


def norm(annotation_text):
    return ast.unparse(ast.parse(annotation_text, mode="eval"))


def test_stubs_declare_what_the_module_defines():
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    module_classes = [n for n, c in vars(s).items() if isinstance(c, type) and c.__module__ == s.__name__]
    assert [c.name for c in classes] == module_classes
    for node in classes:
        cls = getattr(s, node.name)
        assert [ast.unparse(b) for b in node.bases] == [cls.__bases__[0].__name__]
        if issubclass(cls, s.StrEnum):
            members = [(t.targets[0].id, t.value.value) for t in node.body if isinstance(t, ast.Assign)]
            assert members == [(m.name, m.value) for m in cls]
            continue
        fields = [t for t in node.body if isinstance(t, ast.AnnAssign)]
        own = cls.__dict__.get("__annotations__", {})
        assert [(f.target.id, ast.unparse(f.annotation)) for f in fields] == [
            (k, norm(v)) for k, v in own.items()], node.name
        for f in fields:
            assert (f.value is None or ast.unparse(f.value).startswith("Field(ge")) == \
                cls.model_fields[f.target.id].is_required(), (node.name, f.target.id)
        methods = [m.name for m in node.body if isinstance(m, ast.FunctionDef)]
        assert methods == [k for k in ("validate_unique_paths", "populate_status") if k in cls.__dict__]
