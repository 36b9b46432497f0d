// The data model, one row per class and per field, in the order in which the module defines them. Annotation
// texts are resolved against the module's namespace, so a row may name any class of the table (also one
// defined further down).
#include "schemas/table.hpp"

namespace kesmo::schemas {
namespace {

using D = Default;
using B = Bound;

// Without a bound the builder puts nothing in the class namespace; with one it puts a Field that
// has no default. Pydantic treats the field as required in both cases.
constexpr FieldRow required(const char *name, const char *annotation, Bound bound = B::kNone) {
    return {name, annotation, D::kRequired, nullptr, 0, bound};
}
// The row keeps only the pointer, so pass string literals. An omitted field reads as an empty
// string and cannot be told from one that was given empty.
constexpr FieldRow text(const char *name, const char *value = "") { return {name, "str", D::kText, value}; }
// Pydantic does not validate defaults unless asked to, so a default outside its own bound would go
// unnoticed. Keep the two in agreement by hand: 512000 with kGt0 becomes Field(default=512000,
// gt=0).
constexpr FieldRow integer(const char *name, long value, Bound bound = B::kNone) {
    return {name, "int", D::kInt, nullptr, value, bound};
}
// The value is encoded in the choice of default kind, not in the number member.
constexpr FieldRow flag(const char *name, bool value) { return {name, "bool", value ? D::kTrue : D::kFalse}; }
// The annotation must itself admit None, as in int | None. The default is not validated, so a
// plain int would start as None and yet refuse a None passed in. A bound applies to the number,
// not to None.
constexpr FieldRow none(const char *name, const char *annotation, Bound bound = B::kNone) {
    return {name, annotation, D::kNone, nullptr, 0, bound};
}
// The default is a factory, so each instance gets its own empty list. The annotation plays no part
// in making it and may name a class defined further down. There is no bound parameter, because the
// builder returns list fields before it looks at bounds.
constexpr FieldRow list(const char *name, const char *annotation = "list[str]") {
    return {name, annotation, D::kNewList};
}
// Keys must be strings, while values are taken as they come. The annotation resolves because
// build_classes puts Any into the module before the first class is made.
constexpr FieldRow map(const char *name) { return {name, "dict[str, Any]", D::kNewDict}; }
// The same kind of default as list, for a list of free-form dictionaries. Fields that must be
// passed even when empty use required with this annotation instead.
constexpr FieldRow runs(const char *name) { return {name, "list[dict[str, Any]]", D::kNewList}; }
// cls serves both as the annotation and as the module attribute that the builder looks up while
// making the class. It must therefore be a bare class name, not X | None, and its row must stand
// earlier in kClasses. The default calls that class without arguments, so it may have no required
// field.
constexpr FieldRow record(const char *name, const char *cls) { return {name, cls, D::kNewRecord}; }
// fn is a name handed to make_factory. Use this where the default is neither an empty container
// nor a class that can be made without arguments.
constexpr FieldRow factory(const char *name, const char *annotation, const char *fn) {
    return {name, annotation, D::kFactory, fn};
}
// member_name is the Python name, such as UNCHANGED, not the value unchanged. The enumeration is
// read while the class is being built, so its row must come first.
constexpr FieldRow member(const char *name, const char *enumeration, const char *member_name) {
    return {name, enumeration, D::kMember, member_name};
}

// ---- code snapshots ------------------------------------------------------------------------------------

constexpr MemberRow kCodeFileStatus[] = {
    {"UNCHANGED", "unchanged"}, {"CREATED", "created"}, {"UPDATED", "updated"}, {"DELETED", "deleted"}};

// Each pair is the member's name and then its value. The value is the text found in serialized
// data, so changing it breaks stored records, while changing a name affects Python code and member
// rows.
constexpr MemberRow kSkippedFileReason[] = {{"FILE_TOO_LARGE", "file_too_large"},
                                           {"EXCLUDED_PATH", "excluded_path"}};

// size_bytes has a bound but no default and is still required; 0 is accepted for an empty file.
// The class has no validator of its own, so whoever creates an entry must keep the size and the
// hash in step with the content.
constexpr FieldRow kCodeFileEntry[] = {
    required("path", "str"),
    required("content", "str"),
    required("size_bytes", "int", B::kGe0),
    required("content_hash", "str"),
    member("status", "CodeFileStatus", "UNCHANGED"),
};

// A size of None leaves it open, which differs from 0 for an empty file. The reason has no
// default, so each skipped file must state one.
constexpr FieldRow kSkippedFileEntry[] = {
    required("path", "str"),
    required("reason", "SkippedFileReason"),
    none("size_bytes", "int | None", B::kGe0),
};

// Both limits must be above zero. With the defaults, eight files of the largest size fill the
// total: 8 * 64000 = 512000. Every field has a default, which lets CodeSnapshot create this record
// by itself. The last row's field name and factory name are separate strings that happen to be
// equal.
constexpr FieldRow kCodeSnapshotCaptureConfig[] = {
    integer("max_total_bytes", 512000, B::kGt0),
    integer("max_file_bytes", 64000, B::kGt0),
    flag("include_hidden", false),
    list("whitelisted_paths"),
    list("excluded_path_prefixes"),
    factory("excluded_path_parts", "list[str]", "excluded_path_parts"),
};

// All three counts are required, so this class cannot be made without arguments and cannot serve
// as a record default.
constexpr FieldRow kCodeSnapshotSummary[] = {
    required("captured_file_count", "int", B::kGe0),
    required("skipped_file_count", "int", B::kGe0),
    required("captured_total_bytes", "int", B::kGe0),
};

// The summary comes from a named factory because its class has required fields. The default is
// made without looking at files, so a caller that passes files must pass a matching summary as
// well. The class also carries a validator, attached in kClasses.
constexpr FieldRow kCodeSnapshot[] = {
    required("root_path", "str"),
    list("files", "list[CodeFileEntry]"),
    list("skipped_files", "list[SkippedFileEntry]"),
    record("capture_config", "CodeSnapshotCaptureConfig"),
    factory("summary", "CodeSnapshotSummary", "zero_snapshot_summary"),
};

// ---- memory context, optimizer scope, simulator grounding ----------------------------------------------

constexpr FieldRow kMemoryDocumentSchema[] = {
    required("scope", "str"),
    none("id", "str | None"),
    required("path", "str"),
    text("contents"),
    list("managed_sections", "list['MemoryStructuredSectionSchema']"),
    list("latest_guidance_bullets"),
    list("latest_evidence_bullets"),
};

// Ranks start at 1, so 0 is refused; None stands for a bullet without a rank.
constexpr FieldRow kMemoryStructuredBulletSchema[] = {
    text("text"),
    none("relative_recency_rank", "int | None", B::kGe1),
};

// MemoryDocumentSchema refers to this class although its row comes earlier. That works because the
// name appears only in an annotation and the default is a plain list. The document class may stay
// incomplete until build_classes completes it in its last loop.
constexpr FieldRow kMemoryStructuredSectionSchema[] = {
    text("header"),
    list("bullets", "list[MemoryStructuredBulletSchema]"),
};

// Only the name is required. metrics accepts values of any type, so code that reads a number from
// it has to check the type itself.
constexpr FieldRow kTagRecordSchema[] = {
    required("name", "str"),
    text("description"),
    text("memory"),
    map("metrics"),
};

// agent defaults to None and not to an empty document, because MemoryDocumentSchema requires scope
// and path and cannot be made without arguments.
constexpr FieldRow kMemoryContextSchema[] = {
    none("agent", "MemoryDocumentSchema | None"),
    list("tags", "list[MemoryDocumentSchema]"),
    list("tag_records", "list[TagRecordSchema]"),
};

// version is ordinary text with a default, so a record with another version string is accepted
// here and a reader that cares has to compare it. created_at is text as well and is not parsed as
// a date.
constexpr FieldRow kOptimizerScopeSchema[] = {
    text("version", "kesmo.optimizer_scope.v1"),
    text("allowed_change_scope"),
    flag("keep_models_fixed", true),
    list("allowed_model_candidates"),
    flag("allow_api_key_backed_tools", false),
    list("inferred_model_providers"),
    text("created_at"),
    text("summary"),
};

// An artifact that was not supplied has an empty path and an empty dictionary; there is no
// separate marker for absence.
constexpr FieldRow kGroundingArtifactSchema[] = {
    text("path"),
    map("contents"),
};

// Every field has a default, so a summary with missing parts still validates and shows them as
// empty text or lists.
constexpr FieldRow kActiveEnvironmentSummarySchema[] = {
    text("environment_id"),
    text("environment_path"),
    text("environment_description"),
    list("tags"),
    text("target_type"),
    text("target_import_path"),
    text("replay_mode"),
    text("input_summary"),
    list("evaluator_ids"),
    list("evaluator_descriptions"),
    text("evaluator_shape"),
};

// The id and the path repeat those of the summary record, so entries of the two lists can be
// matched by them. Nothing in the tables demands lists of the same length or order.
constexpr FieldRow kActiveEnvironmentDocumentSchema[] = {
    text("environment_id"),
    text("environment_path"),
    map("contents"),
};

// Made without arguments as a default of SimulatorGroundingSchema, so a new field here needs a
// default too.
constexpr FieldRow kSimulatorSummarySchema[] = {
    text("simulator_dir"),
    list("entrypoints"),
    list("notable_files"),
};

// Three fields share one artifact class, yet each gets an instance of its own from the factory, so
// filling one leaves the others empty. The two list fields appear again on several input records
// under the same names; no row links the copies, so a caller fills each place it wants read.
constexpr FieldRow kSimulatorGroundingSchema[] = {
    record("learning_env_context", "GroundingArtifactSchema"),
    record("mock_manifest", "GroundingArtifactSchema"),
    record("runtime_manifest", "GroundingArtifactSchema"),
    record("simulator_summary", "SimulatorSummarySchema"),
    list("active_environment_summaries", "list[ActiveEnvironmentSummarySchema]"),
    list("active_environment_documents", "list[ActiveEnvironmentDocumentSchema]"),
};

// ---- memory proposals and compaction -------------------------------------------------------------------

constexpr FieldRow kMemoryUpdateProposalSchema[] = {
    required("scope", "str"),
    none("id", "str | None"),
    text("target_section"),
    list("summary_bullets"),
    text("guidance_claim"),
    text("evidence_entry"),
    text("planning_use"),
    text("generalization_rationale"),
    text("supersedes_or_refines"),
    flag("should_write", false),
    text("lesson_type", "failure_warning"),
    text("memory_kind", "failure_warning"),
    text("routing_rationale"),
    list("source_tags"),
    text("novelty", "new"),
    text("evidence_strength", "moderate"),
};

// Bullets are plain strings here, whereas MemoryStructuredSectionSchema has records with a rank.
// The two section classes share their field names but do not validate in place of each other once
// bullets are present.
constexpr FieldRow kMemoryManagedSectionSchema[] = {
    text("header"),
    list("bullets"),
};

// scope is required, so this record cannot be a default elsewhere. The three caps accept 0, which
// is also their default, so the value alone does not show whether a cap was set. Each entry of
// new_proposals needs a scope of its own.
constexpr FieldRow kMemoryCompactionInputSchema[] = {
    required("scope", "str"),
    none("id", "str | None"),
    text("existing_contents"),
    text("unmanaged_prefix"),
    list("existing_managed_sections", "list[MemoryManagedSectionSchema]"),
    list("new_proposals", "list[MemoryUpdateProposalSchema]"),
    map("document_summary"),
    list("trigger_reasons"),
    list("allowed_headers"),
    integer("target_byte_cap", 0, B::kGe0),
    integer("guidance_bullet_cap", 0, B::kGe0),
    integer("evidence_entry_cap", 0, B::kGe0),
};

// status starts empty and may be left out. The class row attaches a validator in after mode, which
// runs once the fields have been parsed and so sees defaults as well as given values.
constexpr FieldRow kMemoryCompactionOutputSchema[] = {
    text("status"),
    text("failure_reason"),
    list("managed_sections", "list[MemoryManagedSectionSchema]"),
    text("summary"),
    text("rationale"),
    text("rewrite_kind"),
    text("inconsistency"),
};

// ---- explore -------------------------------------------------------------------------------------------

constexpr FieldRow kExploreCandidatePlanSchema[] = {
    text("name"),
    text("change_scope", "prompt_or_config"),
    text("plan_summary"),
    text("rationale"),
    list("targeted_environment_paths"),
    list("deferred_environment_paths"),
    text("target_selection_rationale"),
    text("defer_rationale"),
    list("affected_files_or_areas"),
    flag("requires_simulator_updates", false),
    text("simulator_update_rationale"),
    list("simulator_target_areas"),
    text("simulator_contract_change_kind", "none"),
    text("simulator_backward_compatibility_notes"),
};

// chosen_plan is None when there is no plan. An empty plan would be misleading, because its
// defaults already fill in a change scope of prompt_or_config.
constexpr FieldRow kExploreDiagnosisSchema[] = {
    text("diagnosed_issue_summary"),
    text("intended_capability_or_user_expectation"),
    text("capability_authenticity"),
    text("authenticity_rationale"),
    list("grounded_external_notes"),
    none("chosen_plan", "ExploreCandidatePlanSchema | None"),
    text("anti_overfitting_rationale"),
    text("inconsistency"),
};

// Used as a record default by the explore output and both review inputs, so each field needs a
// default and the class row must stay above theirs.
constexpr FieldRow kFailureAnalysisSchema[] = {
    text("diagnosed_issue_summary"),
    text("mechanism_class"),
    list("evidence_highlights"),
    list("recommended_constraints"),
    list("grounded_external_notes"),
    text("primary_warning"),
    text("inconsistency"),
};

// Holds only text and lists of strings, all optional. ExploreOutputSchema and
// ReviewAnchorOutputSchema both create it by default, which fixes its place before them in
// kClasses.
constexpr FieldRow kStructureAnalysisSchema[] = {
    text("summary"),
    text("agent_identity"),
    text("active_runtime_path"),
    list("active_path_basis"),
    list("in_path_files_or_areas"),
    list("agent_core_paths"),
    list("runtime_boundary_paths"),
    list("capability_bypass_risks"),
    list("allowed_solution_classes"),
    list("disallowed_solution_classes"),
    text("inconsistency"),
};

// The snapshot and the runs have no default: a caller without runs must pass an empty list
// explicitly. The other fields fall back to empty records and lists.
constexpr FieldRow kExploreInputSchema[] = {
    required("code_snapshot", "CodeSnapshot"),
    required("runs", "list[dict[str, Any]]"),
    record("memory_context", "MemoryContextSchema"),
    record("optimizer_scope", "OptimizerScopeSchema"),
    record("simulator_grounding", "SimulatorGroundingSchema"),
    list("active_environment_summaries", "list[ActiveEnvironmentSummarySchema]"),
    list("active_environment_documents", "list[ActiveEnvironmentDocumentSchema]"),
};

// A snapshot is required even when the status stays no_change. CodeSnapshot needs a root path, so
// no default could be made for it.
constexpr FieldRow kExploreOutputSchema[] = {
    required("new_code_snapshot", "CodeSnapshot"),
    text("status", "no_change"),
    text("failure_reason"),
    record("failure_analysis", "FailureAnalysisSchema"),
    record("diagnosis", "ExploreDiagnosisSchema"),
    record("structure_analysis", "StructureAnalysisSchema"),
    text("change_summary"),
};

// ---- review-anchor input and outcome summaries ---------------------------------------------------------

constexpr FieldRow kReviewAnchorInputSchema[] = {
    required("original_code_snapshot", "CodeSnapshot"),
    required("new_code_snapshot", "CodeSnapshot"),
    required("runs_before", "list[dict[str, Any]]"),
    required("runs_after", "list[dict[str, Any]]"),
    text("change_summary"),
    text("diagnosis_summary"),
    none("chosen_plan", "ExploreCandidatePlanSchema | None"),
    text("anti_overfitting_rationale"),
    record("failure_analysis", "FailureAnalysisSchema"),
    record("memory_context", "MemoryContextSchema"),
    record("optimizer_scope", "OptimizerScopeSchema"),
    record("simulator_grounding", "SimulatorGroundingSchema"),
    list("active_environment_summaries", "list[ActiveEnvironmentSummarySchema]"),
    list("active_environment_documents", "list[ActiveEnvironmentDocumentSchema]"),
};

// The anchor and the regression entries are two unrelated classes with the same fields.
constexpr FieldRow kEnvironmentOutcomeSummary[] = {
    text("environment_path"),
    text("environment_description"),
    none("score_before", "float | None"),
    none("score_after", "float | None"),
    none("score_delta", "float | None"),
    flag("failed_before", false),
    flag("failed_after", false),
};

// The counts before and after may not be negative, but their difference may, so it has no bound: 1
// - 3 = -2. Scores use None for a missing value, which keeps it apart from a score of 0.0.
constexpr FieldRow kAnchorOutcomeSummarySchema[] = {
    list("environment_summaries", "list[AnchorEnvironmentOutcomeSummarySchema]"),
    none("aggregate_score_before", "float | None"),
    none("aggregate_score_after", "float | None"),
    none("aggregate_score_delta", "float | None"),
    integer("failure_count_before", 0, B::kGe0),
    integer("failure_count_after", 0, B::kGe0),
    integer("failure_count_delta", 0),
    list("evaluator_changes"),
    text("observed_pattern_summary"),
};

// Mirrors the anchor table except for the class of its entries. Pydantic does not take an instance
// of one model for an unrelated one, so entries cannot be moved across as they are. A field added
// to one table has to be added to the other if they are to stay alike.
constexpr FieldRow kRegressionOutcomeSummarySchema[] = {
    list("environment_summaries", "list[RegressionEnvironmentOutcomeSummarySchema]"),
    none("aggregate_score_before", "float | None"),
    none("aggregate_score_after", "float | None"),
    none("aggregate_score_delta", "float | None"),
    integer("failure_count_before", 0, B::kGe0),
    integer("failure_count_after", 0, B::kGe0),
    integer("failure_count_delta", 0),
    list("evaluator_changes"),
    text("observed_pattern_summary"),
};

// ---- optimization report and regression target selection ----------------------------------------------

constexpr FieldRow kOptimizationReportEnvironmentDeltaSchema[] = {
    text("environment_path"),
    none("score_before", "float | None"),
    none("score_after", "float | None"),
    none("score_delta", "float | None"),
};

// Both lists use the same entry class, so only the field that holds an entry tells a motivating
// environment from a regression one.
constexpr FieldRow kOptimizationReportChangeSchema[] = {
    text("title"),
    text("summary"),
    list("motivating_envs", "list[OptimizationReportEnvironmentDeltaSchema]"),
    list("regression_envs", "list[OptimizationReportEnvironmentDeltaSchema]"),
};

// There is no id here, so a title can be tied to a change of the input only by its position or its
// text.
constexpr FieldRow kOptimizationReportChangeTitleSchema[] = {
    text("title"),
};

// Both lists may be empty; the record does not require a change to report.
constexpr FieldRow kOptimizationReportInputSchema[] = {
    list("changes", "list[OptimizationReportChangeSchema]"),
    list("risks_or_open_questions"),
};

// changes has the same name as in the input but holds only titles. Passing input changes through
// would need a conversion to the other class.
constexpr FieldRow kOptimizationReportOutputSchema[] = {
    list("changes", "list[OptimizationReportChangeTitleSchema]"),
    text("title"),
    text("summary"),
    text("inconsistency"),
};

// The run lists are optional here, unlike in ReviewAnchorInputSchema. max_targets defaults to 1
// and accepts 0, so a consumer must cope with a request for no targets. The anchor summary is a
// record default, so its class has to be built earlier.
constexpr FieldRow kRegressionTargetSelectionInputSchema[] = {
    runs("batch_runs_before"),
    runs("batch_runs_after"),
    list("batch_tags"),
    list("batch_environment_paths"),
    text("diagnosis_summary"),
    none("chosen_plan", "ExploreCandidatePlanSchema | None"),
    text("anti_overfitting_rationale"),
    record("memory_context", "MemoryContextSchema"),
    record("optimizer_scope", "OptimizerScopeSchema"),
    record("anchor_outcome_summary", "AnchorOutcomeSummarySchema"),
    record("simulator_grounding", "SimulatorGroundingSchema"),
    list("candidate_environment_summaries", "list[ActiveEnvironmentSummarySchema]"),
    list("candidate_environment_documents", "list[ActiveEnvironmentDocumentSchema]"),
    integer("max_targets", 1, B::kGe0),
};

// The path is not required, so an entry without one validates with an empty string.
constexpr FieldRow kRegressionTargetSelectionSchema[] = {
    text("environment_path"),
    text("rationale"),
};

// ReviewRegressionInputSchema creates this record by default. The validator on its class row runs
// for that instance too, with every field at its default.
constexpr FieldRow kRegressionTargetSelectionOutputSchema[] = {
    text("status"),
    text("failure_reason"),
    list("selections", "list[RegressionTargetSelectionSchema]"),
    text("inconsistency"),
};

// ---- review decisions ----------------------------------------------------------------------------------

constexpr FieldRow kReviewSignalsSchema[] = {
    list("boundary_violations"),
    list("path_mismatch_signals"),
    list("overfitting_signals"),
    list("capability_shortcuts"),
    list("regression_risks"),
};

// Base class of both review outputs. passed starts as false, so an answer that omits it does not
// count as accepted. The validator on this class is inherited by the derived ones, whose own rows
// therefore have none. Fields added here appear in both of them.
constexpr FieldRow kReviewDecisionOutputSchema[] = {
    text("status"),
    text("failure_reason"),
    flag("passed", false),
    text("notes"),
    text("decision_summary"),
    text("mechanism_verdict"),
    text("capability_authenticity"),
    text("authenticity_rationale"),
    text("acceptance_basis"),
    record("signals", "ReviewSignalsSchema"),
    list("memory_update_proposals", "list[MemoryUpdateProposalSchema]"),
    text("inconsistency"),
};

// Lists only what is added to ReviewDecisionOutputSchema: 12 inherited fields and these 4 make 16.
// Reusing an inherited name here would replace that field in this class alone.
constexpr FieldRow kReviewAnchorOutputSchema[] = {
    record("structure_analysis", "StructureAnalysisSchema"),
    list("targeted_environment_paths"),
    list("deferred_environment_paths"),
    text("progress_assessment"),
};

// Only the two snapshots are required; the four run lists default to empty, so missing runs raise
// no error. The review, selection and summary fields are record defaults, which forces this class
// below all of theirs in kClasses.
constexpr FieldRow kReviewRegressionInputSchema[] = {
    required("original_code_snapshot", "CodeSnapshot"),
    required("new_code_snapshot", "CodeSnapshot"),
    runs("anchor_runs_before"),
    runs("anchor_runs_after"),
    runs("regression_runs_before"),
    runs("regression_runs_after"),
    text("change_summary"),
    text("diagnosis_summary"),
    none("chosen_plan", "ExploreCandidatePlanSchema | None"),
    text("anti_overfitting_rationale"),
    record("failure_analysis", "FailureAnalysisSchema"),
    record("memory_context", "MemoryContextSchema"),
    record("optimizer_scope", "OptimizerScopeSchema"),
    record("simulator_grounding", "SimulatorGroundingSchema"),
    record("anchor_review", "ReviewAnchorOutputSchema"),
    list("anchor_memory_update_proposals", "list[MemoryUpdateProposalSchema]"),
    record("regression_selection", "RegressionTargetSelectionOutputSchema"),
    record("anchor_outcome_summary", "AnchorOutcomeSummarySchema"),
    record("regression_outcome_summary", "RegressionOutcomeSummarySchema"),
};

// ---- optimize run result -------------------------------------------------------------------------------

constexpr FieldRow kOptimizeResultSchema[] = {
    text("run_id"),
    none("artifact_dir", "str | None"),
    none("optimizer_debug_artifact_path", "str | None"),
    text("source_workspace_path"),
    text("worktree_code_path"),
    integer("attempted_batches", 0, B::kGe0),
    integer("attempted_turns", 0, B::kGe0),
    integer("attempted_updates", 0, B::kGe0),
    integer("accepted_updates", 0, B::kGe0),
    integer("anchor_rejections", 0, B::kGe0),
    integer("scheduled_environment_count", 0, B::kGe0),
    integer("failed_environment_runs", 0, B::kGe0),
    integer("memory_writes_applied", 0, B::kGe0),
    integer("memory_compactions_performed", 0, B::kGe0),
    flag("early_stop_triggered", false),
    text("early_stop_reason"),
    none("early_stop_aggregate_score", "float | None"),
    none("early_stop_min_environment_score", "float | None"),
    integer("early_stop_covered_environment_count", 0, B::kGe0),
    integer("early_stop_total_environment_count", 0, B::kGe0),
    integer("early_stop_confirmation_turns_required", 0, B::kGe0),
    integer("early_stop_confirmation_turns_observed", 0, B::kGe0),
    none("early_stop_ewma_alpha", "float | None"),
    list("accepted_turn_indices", "list[int]"),
    list("rejected_turn_indices", "list[int]"),
    text("status", "no_environments"),
    list("notes"),
    list("warnings"),
};

// ---- the classes, in definition order ------------------------------------------------------------------

constexpr std::span<const FieldRow> kNoFields{};
// Fills the unused column of model rows, as kNoFields does for enumerations and for a class that
// only inherits.
constexpr std::span<const MemberRow> kNoMembers{};

// base is a name: BaseModel stands for Pydantic's class, and anything else is read from the module
// while the class is built. A base from this table must therefore come earlier in it.
constexpr ClassRow model(const char *name, std::span<const FieldRow> fields, Validator v = Validator::kNone,
                         const char *base = "BaseModel") {
    return {name, base, fields, kNoMembers, v};
}
// The base text StrEnum is what build_classes tests to pick the enumeration path, so it must match
// exactly. Fields and validators are not consulted on that path.
constexpr ClassRow enumeration(const char *name, std::span<const MemberRow> members) {
    return {name, "StrEnum", kNoFields, members, Validator::kNone};
}

// Classes are created from top to bottom. A base, a record default or an enumeration default must
// stand above its user, or the attribute lookup fails while the module is being imported. A name
// used only in an annotation may come later: MemoryDocumentSchema names a class two rows below it.
// Two rows may share one field table and still give unrelated classes, as the two environment
// outcome classes do.
constexpr ClassRow kClasses[] = {
    enumeration("CodeFileStatus", kCodeFileStatus),
    enumeration("SkippedFileReason", kSkippedFileReason),
    model("CodeFileEntry", kCodeFileEntry),
    model("SkippedFileEntry", kSkippedFileEntry),
    model("CodeSnapshotCaptureConfig", kCodeSnapshotCaptureConfig),
    model("CodeSnapshotSummary", kCodeSnapshotSummary),
    model("CodeSnapshot", kCodeSnapshot, Validator::kValidateUniquePaths),
    model("MemoryDocumentSchema", kMemoryDocumentSchema),
    model("MemoryStructuredBulletSchema", kMemoryStructuredBulletSchema),
    model("MemoryStructuredSectionSchema", kMemoryStructuredSectionSchema),
    model("TagRecordSchema", kTagRecordSchema),
    model("MemoryContextSchema", kMemoryContextSchema),
    model("OptimizerScopeSchema", kOptimizerScopeSchema),
    model("GroundingArtifactSchema", kGroundingArtifactSchema),
    model("ActiveEnvironmentSummarySchema", kActiveEnvironmentSummarySchema),
    model("ActiveEnvironmentDocumentSchema", kActiveEnvironmentDocumentSchema),
    model("SimulatorSummarySchema", kSimulatorSummarySchema),
    model("SimulatorGroundingSchema", kSimulatorGroundingSchema),
    model("MemoryUpdateProposalSchema", kMemoryUpdateProposalSchema),
    model("MemoryManagedSectionSchema", kMemoryManagedSectionSchema),
    model("MemoryCompactionInputSchema", kMemoryCompactionInputSchema),
    model("MemoryCompactionOutputSchema", kMemoryCompactionOutputSchema,
          Validator::kPopulateStatusCompaction),
    model("ExploreCandidatePlanSchema", kExploreCandidatePlanSchema),
    model("ExploreDiagnosisSchema", kExploreDiagnosisSchema),
    model("FailureAnalysisSchema", kFailureAnalysisSchema),
    model("StructureAnalysisSchema", kStructureAnalysisSchema),
    model("ExploreInputSchema", kExploreInputSchema),
    model("ExploreOutputSchema", kExploreOutputSchema),
    model("ReviewAnchorInputSchema", kReviewAnchorInputSchema),
    model("AnchorEnvironmentOutcomeSummarySchema", kEnvironmentOutcomeSummary),
    model("AnchorOutcomeSummarySchema", kAnchorOutcomeSummarySchema),
    model("RegressionEnvironmentOutcomeSummarySchema", kEnvironmentOutcomeSummary),
    model("RegressionOutcomeSummarySchema", kRegressionOutcomeSummarySchema),
    model("OptimizationReportEnvironmentDeltaSchema", kOptimizationReportEnvironmentDeltaSchema),
    model("OptimizationReportChangeSchema", kOptimizationReportChangeSchema),
    model("OptimizationReportChangeTitleSchema", kOptimizationReportChangeTitleSchema),
    model("OptimizationReportInputSchema", kOptimizationReportInputSchema),
    model("OptimizationReportOutputSchema", kOptimizationReportOutputSchema),
    model("RegressionTargetSelectionInputSchema", kRegressionTargetSelectionInputSchema),
    model("RegressionTargetSelectionSchema", kRegressionTargetSelectionSchema),
    model("RegressionTargetSelectionOutputSchema", kRegressionTargetSelectionOutputSchema,
          Validator::kPopulateStatusSelection),
    model("ReviewSignalsSchema", kReviewSignalsSchema),
    model("ReviewDecisionOutputSchema", kReviewDecisionOutputSchema, Validator::kPopulateStatusReview),
    model("ReviewAnchorOutputSchema", kReviewAnchorOutputSchema, Validator::kNone,
          "ReviewDecisionOutputSchema"),
    model("ReviewRegressionInputSchema", kReviewRegressionInputSchema),
    model("ReviewRegressionOutputSchema", kNoFields, Validator::kNone, "ReviewDecisionOutputSchema"),
    model("OptimizeResultSchema", kOptimizeResultSchema),
};

// Two enumerations and 45 models. Adding or removing a class fails the build until this number is
// changed with it.
static_assert(std::size(kClasses) == 47);
// Guards the longest table in the same way, so a dropped or doubled row does not pass silently.
static_assert(std::size(kOptimizeResultSchema) == 28);

}  // namespace

// The span refers to constant data that exists for the whole program, so callers may keep it.
// build_classes walks it twice, first to create the classes and then to complete the models, and
// relies on seeing the same rows.
std::span<const ClassRow> class_table() { return kClasses; }

}  // namespace kesmo::schemas
