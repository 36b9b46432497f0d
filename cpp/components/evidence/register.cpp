// Adds the run-evidence serialization functions to `components`, in the order the module creates them.
#include "components/evidence/common.hpp"
#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::evidence {

namespace {

using components::Name;

// A fixed-text function: the same str object on every call.
template <Name N>
nb::object fixed_text() {
    // N is a template argument, not a captured value, so each name gives a separate plain function
    // with no parameters. Its address can be passed to `def_function` directly, and calling it
    // from Python with an argument is a TypeError.
    return detail::fixed_text_object(N);
}

// Needs `_MAX_PROMPT_FIELD_CHARS` to be on the module already: the `attr` lookup below raises when
// it is missing, and then none of these functions get defined. That is why the place given to
// `reg` at the end must come after the constant's.
void add(nb::module_ &m) {
    using nb::arg;
    // The default cap is the constant's value now, when the function is created; rebinding the constant
    // later does not move it.
    nb::object default_cap = m.attr("_MAX_PROMPT_FIELD_CHARS");

    // `none()` lets None through to the function instead of having the argument check refuse it,
    // so the function itself decides what None means. The same holds for the other arguments
    // marked this way. `max_chars` must be passed by keyword.
    def_function(m, "_truncate_text", &detail::py_truncate_text, arg("value").none(), nb::kw_only(),
                 arg("max_chars").none() = default_cap);
    def_function(m, "_value_for_prompt", &value_for_prompt, arg("value").none());
    def_function(
        m, "_get_run_field", [](nb::handle run, nb::handle field) { return get_run_field(run, field); },
        arg("run").none(), arg("field").none());
    def_function(m, "_extract_serialized_value", &extract_serialized_value, arg("value").none());
    def_function(m, "_format_failure_summary", &format_failure_summary, arg("value").none());
    def_function(m, "_summarize_component_traces", &summarize_component_traces, arg("run_result").none());
    def_function(m, "_summarize_usage", &summarize_usage, arg("run_result").none());
    def_function(m, "_serialize_evaluator_results", &serialize_evaluator_results, arg("run_result").none());
    def_function(m, "_summarize_evaluator_outcomes", &summarize_evaluator_outcomes,
                 arg("normalized_evaluators").none());
    // The evaluators come in as a second argument and are not derived again from the run result.
    // `normalize_run_summary` passes the same object that it stores in the summary, so symptom and
    // stored list rest on the same data.
    def_function(m, "_infer_run_symptom_summary", &infer_run_symptom_summary, arg("run_result").none(),
                 arg("normalized_evaluators").none());
    // `index` (keyword-only) is accepted from callers that number their runs; the summary is the same for
    // every index, and `_serialize_runs` and the artifact writers call without it.
    def_function(
        m, "_normalize_run_summary", [](nb::handle run, nb::handle) { return normalize_run_summary(run); },
        arg("run").none(), nb::kw_only(), arg("index").none() = nb::none());
    def_function(m, "_serialize_runs", &serialize_runs, arg("runs").none());
    def_function(m, "_serialize_optimizer_scope", &serialize_optimizer_scope, arg("scope").none());
    // The keyword names are part of the contract: `serialize_batch_targeting_context` passes
    // `targeted_paths` and `deferred_paths` by these names when it calls a substituted function.
    // Renaming them here alone would break replacements written to match.
    def_function(m, "_partition_runs_by_paths", &partition_runs_by_paths, arg("runs").none(), nb::kw_only(),
                 arg("targeted_paths").none(), arg("deferred_paths").none());
    // The annotations are matched to the C++ parameters by position, so they must stay in the
    // order runs, chosen plan, even though Python callers can only pass them by name.
    def_function(m, "_serialize_batch_targeting_context", &serialize_batch_targeting_context, nb::kw_only(),
                 arg("runs").none(), arg("chosen_plan").none());
    def_function(m, "_serialize_skipped_files", &serialize_skipped_files, arg("data").none());
    def_function(m, "_serialize_memory_context", &serialize_memory_context, arg("memory_context").none());
    def_function(m, "_serialize_memory_managed_sections", &serialize_memory_managed_sections,
                 arg("sections").none());
    def_function(m, "_serialize_structure_analysis", &serialize_structure_analysis,
                 arg("structure_analysis").none());
    def_function(m, "_serialize_failure_analysis", &serialize_failure_analysis, arg("analysis").none());
    def_function(m, "_serialize_grounded_external_notes", &serialize_grounded_external_notes,
                 arg("notes").none());
    def_function(m, "_structure_analysis_workspace_hint", &fixed_text<Name::StructureAnalysisWorkspaceHint>);
    def_function(m, "_grounding_workspace_hint", &fixed_text<Name::GroundingWorkspaceHint>);
    // Unlike the `fixed_text` entries around it, this hint is chosen from the snapshot on each
    // call, and `policy_text` turns the choice into the Python object returned.
    def_function(
        m, "_simulator_source_workspace_hint",
        [](nb::handle snapshot) { return policy_text(simulator_source_workspace_hint(snapshot)); },
        arg("snapshot").none());
    def_function(m, "_source_priority_policy", &fixed_text<Name::SourcePriorityPolicy>);
    def_function(m, "_environment_interpretation_policy", &fixed_text<Name::EnvironmentInterpretationPolicy>);
    def_function(m, "_product_boundary_policy", &fixed_text<Name::ProductBoundaryPolicy>);
    def_function(m, "_capability_authenticity_policy", &fixed_text<Name::CapabilityAuthenticityPolicy>);
    def_function(m, "_shortcut_and_rebranding_policy", &fixed_text<Name::ShortcutAndRebrandingPolicy>);
    def_function(m, "_memory_consumption_policy", &fixed_text<Name::MemoryConsumptionPolicy>);
    def_function(m, "_memory_writing_policy", &fixed_text<Name::MemoryWritingPolicy>);
    def_function(m, "_path_and_scope_policy", &fixed_text<Name::PathAndScopePolicy>);
    def_function(m, "_skipped_file_uncertainty_policy", &fixed_text<Name::SkippedFileUncertaintyPolicy>);
    def_function(m, "_implementation_verification_principles",
                 &fixed_text<Name::ImplementationVerificationPrinciples>);
    def_function(m, "_simulator_compatibility_policy", &fixed_text<Name::SimulatorCompatibilityPolicy>);
    def_function(m, "_inconsistency_output_policy", &fixed_text<Name::InconsistencyOutputPolicy>);
    def_function(m, "_snapshot_has_simulator_source", &snapshot_has_simulator_source, arg("snapshot").none());
    // Takes a plain handle rather than a C++ bool, so any Python object is accepted and judged by
    // its truth: None, 0 and an empty list count as false, 1 and a non-empty list as true.
    def_function(
        m, "_run_artifact_hint",
        [](nb::handle before_after) {
            // A `__bool__` that raises gives -1. Without the check below, -1 != 0 would read as
            // true and the pending exception would be left behind.
            int truth = PyObject_IsTrue(before_after.ptr());
            if (truth < 0) throw nb::python_error();
            return policy_text(run_artifact_hint(truth != 0));
        },
        nb::kw_only(), arg("before_after").none() = false);
}

// Constructed during static initialization, when there is no module to fill yet, so it only hands
// over the order key and the function pointer. `add` runs later, once a module object is passed to
// it.
Registration reg(components::kOrderEvidence, &add);

}  // namespace

}  // namespace kesmo::evidence
