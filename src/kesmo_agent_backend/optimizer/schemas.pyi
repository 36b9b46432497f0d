# Type stubs of the compiled module `schemas`: the data model of the optimizer.

from enum import StrEnum
from typing import Any, Self

from pydantic import BaseModel, Field, model_validator


class CodeFileStatus(StrEnum):
    UNCHANGED = "unchanged"
    CREATED = "created"
    UPDATED = "updated"
    DELETED = "deleted"


class SkippedFileReason(StrEnum):
    FILE_TOO_LARGE = "file_too_large"
    EXCLUDED_PATH = "excluded_path"


class CodeFileEntry(BaseModel):
    path: str
    content: str
    size_bytes: int = Field(ge=0)
    content_hash: str
    status: CodeFileStatus = CodeFileStatus.UNCHANGED


class SkippedFileEntry(BaseModel):
    path: str
    reason: SkippedFileReason
    size_bytes: int | None = Field(default=None, ge=0)


class CodeSnapshotCaptureConfig(BaseModel):
    max_total_bytes: int = Field(default=512000, gt=0)
    max_file_bytes: int = Field(default=64000, gt=0)
    include_hidden: bool = False
    whitelisted_paths: list[str] = Field(default_factory=list)
    excluded_path_prefixes: list[str] = Field(default_factory=list)
    excluded_path_parts: list[str] = ...  # a new list of the twelve default excluded path parts


class CodeSnapshotSummary(BaseModel):
    captured_file_count: int = Field(ge=0)
    skipped_file_count: int = Field(ge=0)
    captured_total_bytes: int = Field(ge=0)


class CodeSnapshot(BaseModel):
    root_path: str
    files: list[CodeFileEntry] = Field(default_factory=list)
    skipped_files: list[SkippedFileEntry] = Field(default_factory=list)
    capture_config: CodeSnapshotCaptureConfig = Field(default_factory=CodeSnapshotCaptureConfig)
    summary: CodeSnapshotSummary = ...  # a new summary with all three counts 0

    @model_validator(mode="after")
    def validate_unique_paths(self) -> Self: ...


class MemoryDocumentSchema(BaseModel):
    scope: str
    id: str | None = None
    path: str
    contents: str = ""
    managed_sections: list["MemoryStructuredSectionSchema"] = Field(default_factory=list)
    latest_guidance_bullets: list[str] = Field(default_factory=list)
    latest_evidence_bullets: list[str] = Field(default_factory=list)


class MemoryStructuredBulletSchema(BaseModel):
    text: str = ""
    relative_recency_rank: int | None = Field(default=None, ge=1)


class MemoryStructuredSectionSchema(BaseModel):
    header: str = ""
    bullets: list[MemoryStructuredBulletSchema] = Field(default_factory=list)


class TagRecordSchema(BaseModel):
    name: str
    description: str = ""
    memory: str = ""
    metrics: dict[str, Any] = Field(default_factory=dict)


class MemoryContextSchema(BaseModel):
    agent: MemoryDocumentSchema | None = None
    tags: list[MemoryDocumentSchema] = Field(default_factory=list)
    tag_records: list[TagRecordSchema] = Field(default_factory=list)


class OptimizerScopeSchema(BaseModel):
    version: str = "kesmo.optimizer_scope.v1"
    allowed_change_scope: str = ""
    keep_models_fixed: bool = True
    allowed_model_candidates: list[str] = Field(default_factory=list)
    allow_api_key_backed_tools: bool = False
    inferred_model_providers: list[str] = Field(default_factory=list)
    created_at: str = ""
    summary: str = ""


class GroundingArtifactSchema(BaseModel):
    path: str = ""
    contents: dict[str, Any] = Field(default_factory=dict)


class ActiveEnvironmentSummarySchema(BaseModel):
    environment_id: str = ""
    environment_path: str = ""
    environment_description: str = ""
    tags: list[str] = Field(default_factory=list)
    target_type: str = ""
    target_import_path: str = ""
    replay_mode: str = ""
    input_summary: str = ""
    evaluator_ids: list[str] = Field(default_factory=list)
    evaluator_descriptions: list[str] = Field(default_factory=list)
    evaluator_shape: str = ""


class ActiveEnvironmentDocumentSchema(BaseModel):
    environment_id: str = ""
    environment_path: str = ""
    contents: dict[str, Any] = Field(default_factory=dict)


class SimulatorSummarySchema(BaseModel):
    simulator_dir: str = ""
    entrypoints: list[str] = Field(default_factory=list)
    notable_files: list[str] = Field(default_factory=list)


class SimulatorGroundingSchema(BaseModel):
    learning_env_context: GroundingArtifactSchema = Field(default_factory=GroundingArtifactSchema)
    mock_manifest: GroundingArtifactSchema = Field(default_factory=GroundingArtifactSchema)
    runtime_manifest: GroundingArtifactSchema = Field(default_factory=GroundingArtifactSchema)
    simulator_summary: SimulatorSummarySchema = Field(default_factory=SimulatorSummarySchema)
    active_environment_summaries: list[ActiveEnvironmentSummarySchema] = Field(default_factory=list)
    active_environment_documents: list[ActiveEnvironmentDocumentSchema] = Field(default_factory=list)


class MemoryUpdateProposalSchema(BaseModel):
    scope: str
    id: str | None = None
    target_section: str = ""
    summary_bullets: list[str] = Field(default_factory=list)
    guidance_claim: str = ""
    evidence_entry: str = ""
    planning_use: str = ""
    generalization_rationale: str = ""
    supersedes_or_refines: str = ""
    should_write: bool = False
    lesson_type: str = "failure_warning"
    memory_kind: str = "failure_warning"
    routing_rationale: str = ""
    source_tags: list[str] = Field(default_factory=list)
    novelty: str = "new"
    evidence_strength: str = "moderate"


class MemoryManagedSectionSchema(BaseModel):
    header: str = ""
    bullets: list[str] = Field(default_factory=list)


class MemoryCompactionInputSchema(BaseModel):
    scope: str
    id: str | None = None
    existing_contents: str = ""
    unmanaged_prefix: str = ""
    existing_managed_sections: list[MemoryManagedSectionSchema] = Field(default_factory=list)
    new_proposals: list[MemoryUpdateProposalSchema] = Field(default_factory=list)
    document_summary: dict[str, Any] = Field(default_factory=dict)
    trigger_reasons: list[str] = Field(default_factory=list)
    allowed_headers: list[str] = Field(default_factory=list)
    target_byte_cap: int = Field(default=0, ge=0)
    guidance_bullet_cap: int = Field(default=0, ge=0)
    evidence_entry_cap: int = Field(default=0, ge=0)


class MemoryCompactionOutputSchema(BaseModel):
    status: str = ""
    failure_reason: str = ""
    managed_sections: list[MemoryManagedSectionSchema] = Field(default_factory=list)
    summary: str = ""
    rationale: str = ""
    rewrite_kind: str = ""
    inconsistency: str = ""

    @model_validator(mode="after")
    def populate_status(self) -> Self: ...


class ExploreCandidatePlanSchema(BaseModel):
    name: str = ""
    change_scope: str = "prompt_or_config"
    plan_summary: str = ""
    rationale: str = ""
    targeted_environment_paths: list[str] = Field(default_factory=list)
    deferred_environment_paths: list[str] = Field(default_factory=list)
    target_selection_rationale: str = ""
    defer_rationale: str = ""
    affected_files_or_areas: list[str] = Field(default_factory=list)
    requires_simulator_updates: bool = False
    simulator_update_rationale: str = ""
    simulator_target_areas: list[str] = Field(default_factory=list)
    simulator_contract_change_kind: str = "none"
    simulator_backward_compatibility_notes: str = ""


class ExploreDiagnosisSchema(BaseModel):
    diagnosed_issue_summary: str = ""
    intended_capability_or_user_expectation: str = ""
    capability_authenticity: str = ""
    authenticity_rationale: str = ""
    grounded_external_notes: list[str] = Field(default_factory=list)
    chosen_plan: ExploreCandidatePlanSchema | None = None
    anti_overfitting_rationale: str = ""
    inconsistency: str = ""


class FailureAnalysisSchema(BaseModel):
    diagnosed_issue_summary: str = ""
    mechanism_class: str = ""
    evidence_highlights: list[str] = Field(default_factory=list)
    recommended_constraints: list[str] = Field(default_factory=list)
    grounded_external_notes: list[str] = Field(default_factory=list)
    primary_warning: str = ""
    inconsistency: str = ""


class StructureAnalysisSchema(BaseModel):
    summary: str = ""
    agent_identity: str = ""
    active_runtime_path: str = ""
    active_path_basis: list[str] = Field(default_factory=list)
    in_path_files_or_areas: list[str] = Field(default_factory=list)
    agent_core_paths: list[str] = Field(default_factory=list)
    runtime_boundary_paths: list[str] = Field(default_factory=list)
    capability_bypass_risks: list[str] = Field(default_factory=list)
    allowed_solution_classes: list[str] = Field(default_factory=list)
    disallowed_solution_classes: list[str] = Field(default_factory=list)
    inconsistency: str = ""


class ExploreInputSchema(BaseModel):
    code_snapshot: CodeSnapshot
    runs: list[dict[str, Any]]
    memory_context: MemoryContextSchema = Field(default_factory=MemoryContextSchema)
    optimizer_scope: OptimizerScopeSchema = Field(default_factory=OptimizerScopeSchema)
    simulator_grounding: SimulatorGroundingSchema = Field(default_factory=SimulatorGroundingSchema)
    active_environment_summaries: list[ActiveEnvironmentSummarySchema] = Field(default_factory=list)
    active_environment_documents: list[ActiveEnvironmentDocumentSchema] = Field(default_factory=list)


class ExploreOutputSchema(BaseModel):
    new_code_snapshot: CodeSnapshot
    status: str = "no_change"
    failure_reason: str = ""
    failure_analysis: FailureAnalysisSchema = Field(default_factory=FailureAnalysisSchema)
    diagnosis: ExploreDiagnosisSchema = Field(default_factory=ExploreDiagnosisSchema)
    structure_analysis: StructureAnalysisSchema = Field(default_factory=StructureAnalysisSchema)
    change_summary: str = ""


class ReviewAnchorInputSchema(BaseModel):
    original_code_snapshot: CodeSnapshot
    new_code_snapshot: CodeSnapshot
    runs_before: list[dict[str, Any]]
    runs_after: list[dict[str, Any]]
    change_summary: str = ""
    diagnosis_summary: str = ""
    chosen_plan: ExploreCandidatePlanSchema | None = None
    anti_overfitting_rationale: str = ""
    failure_analysis: FailureAnalysisSchema = Field(default_factory=FailureAnalysisSchema)
    memory_context: MemoryContextSchema = Field(default_factory=MemoryContextSchema)
    optimizer_scope: OptimizerScopeSchema = Field(default_factory=OptimizerScopeSchema)
    simulator_grounding: SimulatorGroundingSchema = Field(default_factory=SimulatorGroundingSchema)
    active_environment_summaries: list[ActiveEnvironmentSummarySchema] = Field(default_factory=list)
    active_environment_documents: list[ActiveEnvironmentDocumentSchema] = Field(default_factory=list)


class AnchorEnvironmentOutcomeSummarySchema(BaseModel):
    environment_path: str = ""
    environment_description: str = ""
    score_before: float | None = None
    score_after: float | None = None
    score_delta: float | None = None
    failed_before: bool = False
    failed_after: bool = False


class AnchorOutcomeSummarySchema(BaseModel):
    environment_summaries: list[AnchorEnvironmentOutcomeSummarySchema] = Field(default_factory=list)
    aggregate_score_before: float | None = None
    aggregate_score_after: float | None = None
    aggregate_score_delta: float | None = None
    failure_count_before: int = Field(default=0, ge=0)
    failure_count_after: int = Field(default=0, ge=0)
    failure_count_delta: int = 0
    evaluator_changes: list[str] = Field(default_factory=list)
    observed_pattern_summary: str = ""


class RegressionEnvironmentOutcomeSummarySchema(BaseModel):
    environment_path: str = ""
    environment_description: str = ""
    score_before: float | None = None
    score_after: float | None = None
    score_delta: float | None = None
    failed_before: bool = False
    failed_after: bool = False


class RegressionOutcomeSummarySchema(BaseModel):
    environment_summaries: list[RegressionEnvironmentOutcomeSummarySchema] = Field(default_factory=list)
    aggregate_score_before: float | None = None
    aggregate_score_after: float | None = None
    aggregate_score_delta: float | None = None
    failure_count_before: int = Field(default=0, ge=0)
    failure_count_after: int = Field(default=0, ge=0)
    failure_count_delta: int = 0
    evaluator_changes: list[str] = Field(default_factory=list)
    observed_pattern_summary: str = ""


class OptimizationReportEnvironmentDeltaSchema(BaseModel):
    environment_path: str = ""
    score_before: float | None = None
    score_after: float | None = None
    score_delta: float | None = None


class OptimizationReportChangeSchema(BaseModel):
    title: str = ""
    summary: str = ""
    motivating_envs: list[OptimizationReportEnvironmentDeltaSchema] = Field(default_factory=list)
    regression_envs: list[OptimizationReportEnvironmentDeltaSchema] = Field(default_factory=list)


class OptimizationReportChangeTitleSchema(BaseModel):
    title: str = ""


class OptimizationReportInputSchema(BaseModel):
    changes: list[OptimizationReportChangeSchema] = Field(default_factory=list)
    risks_or_open_questions: list[str] = Field(default_factory=list)


class OptimizationReportOutputSchema(BaseModel):
    changes: list[OptimizationReportChangeTitleSchema] = Field(default_factory=list)
    title: str = ""
    summary: str = ""
    inconsistency: str = ""


class RegressionTargetSelectionInputSchema(BaseModel):
    batch_runs_before: list[dict[str, Any]] = Field(default_factory=list)
    batch_runs_after: list[dict[str, Any]] = Field(default_factory=list)
    batch_tags: list[str] = Field(default_factory=list)
    batch_environment_paths: list[str] = Field(default_factory=list)
    diagnosis_summary: str = ""
    chosen_plan: ExploreCandidatePlanSchema | None = None
    anti_overfitting_rationale: str = ""
    memory_context: MemoryContextSchema = Field(default_factory=MemoryContextSchema)
    optimizer_scope: OptimizerScopeSchema = Field(default_factory=OptimizerScopeSchema)
    anchor_outcome_summary: AnchorOutcomeSummarySchema = Field(default_factory=AnchorOutcomeSummarySchema)
    simulator_grounding: SimulatorGroundingSchema = Field(default_factory=SimulatorGroundingSchema)
    candidate_environment_summaries: list[ActiveEnvironmentSummarySchema] = Field(default_factory=list)
    candidate_environment_documents: list[ActiveEnvironmentDocumentSchema] = Field(default_factory=list)
    max_targets: int = Field(default=1, ge=0)


class RegressionTargetSelectionSchema(BaseModel):
    environment_path: str = ""
    rationale: str = ""


class RegressionTargetSelectionOutputSchema(BaseModel):
    status: str = ""
    failure_reason: str = ""
    selections: list[RegressionTargetSelectionSchema] = Field(default_factory=list)
    inconsistency: str = ""

    @model_validator(mode="after")
    def populate_status(self) -> Self: ...


class ReviewSignalsSchema(BaseModel):
    boundary_violations: list[str] = Field(default_factory=list)
    path_mismatch_signals: list[str] = Field(default_factory=list)
    overfitting_signals: list[str] = Field(default_factory=list)
    capability_shortcuts: list[str] = Field(default_factory=list)
    regression_risks: list[str] = Field(default_factory=list)


class ReviewDecisionOutputSchema(BaseModel):
    status: str = ""
    failure_reason: str = ""
    passed: bool = False
    notes: str = ""
    decision_summary: str = ""
    mechanism_verdict: str = ""
    capability_authenticity: str = ""
    authenticity_rationale: str = ""
    acceptance_basis: str = ""
    signals: ReviewSignalsSchema = Field(default_factory=ReviewSignalsSchema)
    memory_update_proposals: list[MemoryUpdateProposalSchema] = Field(default_factory=list)
    inconsistency: str = ""

    @model_validator(mode="after")
    def populate_status(self) -> Self: ...


class ReviewAnchorOutputSchema(ReviewDecisionOutputSchema):
    structure_analysis: StructureAnalysisSchema = Field(default_factory=StructureAnalysisSchema)
    targeted_environment_paths: list[str] = Field(default_factory=list)
    deferred_environment_paths: list[str] = Field(default_factory=list)
    progress_assessment: str = ""


class ReviewRegressionInputSchema(BaseModel):
    original_code_snapshot: CodeSnapshot
    new_code_snapshot: CodeSnapshot
    anchor_runs_before: list[dict[str, Any]] = Field(default_factory=list)
    anchor_runs_after: list[dict[str, Any]] = Field(default_factory=list)
    regression_runs_before: list[dict[str, Any]] = Field(default_factory=list)
    regression_runs_after: list[dict[str, Any]] = Field(default_factory=list)
    change_summary: str = ""
    diagnosis_summary: str = ""
    chosen_plan: ExploreCandidatePlanSchema | None = None
    anti_overfitting_rationale: str = ""
    failure_analysis: FailureAnalysisSchema = Field(default_factory=FailureAnalysisSchema)
    memory_context: MemoryContextSchema = Field(default_factory=MemoryContextSchema)
    optimizer_scope: OptimizerScopeSchema = Field(default_factory=OptimizerScopeSchema)
    simulator_grounding: SimulatorGroundingSchema = Field(default_factory=SimulatorGroundingSchema)
    anchor_review: ReviewAnchorOutputSchema = Field(default_factory=ReviewAnchorOutputSchema)
    anchor_memory_update_proposals: list[MemoryUpdateProposalSchema] = Field(default_factory=list)
    regression_selection: RegressionTargetSelectionOutputSchema = Field(default_factory=RegressionTargetSelectionOutputSchema)
    anchor_outcome_summary: AnchorOutcomeSummarySchema = Field(default_factory=AnchorOutcomeSummarySchema)
    regression_outcome_summary: RegressionOutcomeSummarySchema = Field(default_factory=RegressionOutcomeSummarySchema)


class ReviewRegressionOutputSchema(ReviewDecisionOutputSchema):
    ...


class OptimizeResultSchema(BaseModel):
    run_id: str = ""
    artifact_dir: str | None = None
    optimizer_debug_artifact_path: str | None = None
    source_workspace_path: str = ""
    worktree_code_path: str = ""
    attempted_batches: int = Field(default=0, ge=0)
    attempted_turns: int = Field(default=0, ge=0)
    attempted_updates: int = Field(default=0, ge=0)
    accepted_updates: int = Field(default=0, ge=0)
    anchor_rejections: int = Field(default=0, ge=0)
    scheduled_environment_count: int = Field(default=0, ge=0)
    failed_environment_runs: int = Field(default=0, ge=0)
    memory_writes_applied: int = Field(default=0, ge=0)
    memory_compactions_performed: int = Field(default=0, ge=0)
    early_stop_triggered: bool = False
    early_stop_reason: str = ""
    early_stop_aggregate_score: float | None = None
    early_stop_min_environment_score: float | None = None
    early_stop_covered_environment_count: int = Field(default=0, ge=0)
    early_stop_total_environment_count: int = Field(default=0, ge=0)
    early_stop_confirmation_turns_required: int = Field(default=0, ge=0)
    early_stop_confirmation_turns_observed: int = Field(default=0, ge=0)
    early_stop_ewma_alpha: float | None = None
    accepted_turn_indices: list[int] = Field(default_factory=list)
    rejected_turn_indices: list[int] = Field(default_factory=list)
    status: str = "no_environments"
    notes: list[str] = Field(default_factory=list)
    warnings: list[str] = Field(default_factory=list)
