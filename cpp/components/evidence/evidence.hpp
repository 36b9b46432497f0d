// Run-evidence serialization: bounded prompt text for run records, evaluator results, the optimizer scope,
// batch targeting, skipped files, memory context and precomputed analyses, plus the fixed policy texts and
// workspace hints. Every function here is also a module-level function of `components` under the Python name
// given beside it. These are the functions' own bodies: every call of one of them from another function of
// the module (these functions, the artifact writers, the prompt builders) goes through its module-level name
// instead (the `call_` functions of common.hpp), so a name rebound on the module is honoured.
//
// All functions run with the interpreter lock held, keep no state and let Python errors pass out unchanged
// (as nb::python_error).
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace kesmo::evidence {

namespace nb = nanobind;

// ---- text bounding and record access ---------------------------------------------------------------------

// `_truncate_text(value, max_chars=...)`: `value` itself when it has at most `max_chars` items, else its
// first `max_chars` characters followed by "\n... [truncated N chars]". Characters are code points.
nb::object truncate_text(nb::handle value, Py_ssize_t max_chars);
// Same with any Python object as `max_chars` (Python's generic comparison, slicing and subtraction).
nb::object truncate_text(nb::handle value, nb::handle max_chars);

// `_value_for_prompt(value)`: "None" for None, a text capped at 4000 characters, any other value's repr
// capped at 4000 characters.
nb::object value_for_prompt(nb::handle value);

// `_get_run_field(run, field)`: a map (dict or subclass) by its own `get`, anything else by attribute;
// missing reads as None. Never returns a null object.
nb::object get_run_field(nb::handle run, nb::handle field);
nb::object get_run_field(nb::handle run, const char *field);

// `_extract_serialized_value(value)`: the payload under "value" of a serialized value, or None.
nb::object extract_serialized_value(nb::handle value);

// `_format_failure_summary(value)`: "error_type: message", the message alone, or the record rendered.
nb::object format_failure_summary(nb::handle value);

// ---- evaluator results and symptoms ----------------------------------------------------------------------

// `_serialize_evaluator_results(run_result)`: a new list of four-key dicts.
nb::list serialize_evaluator_results(nb::handle run_result);
// `_summarize_evaluator_outcomes(normalized_evaluators)`.
nb::str summarize_evaluator_outcomes(nb::handle normalized_evaluators);
// `_infer_run_symptom_summary(run_result, normalized_evaluators)`: one of six labels.
nb::str infer_run_symptom_summary(nb::handle run_result, nb::handle normalized_evaluators);

// ---- run summary and run serialization ------------------------------------------------------------------

// `_summarize_component_traces(run_result)`; reads `_MAX_FILE_LIST_ENTRIES` from the module at each call.
nb::str summarize_component_traces(nb::handle run_result);
// `_summarize_usage(run_result)`.
nb::str summarize_usage(nb::handle run_result);
// `_normalize_run_summary(run)`: the 13-key run summary dict (tag, score, learning_environment_path,
// environment_tags, simulation_input, final_agent_output, failure, normalized_evaluators,
// evaluator_outcome_summary, symptom_summary, component_trace_summary, usage_summary, run_result).
nb::dict normalize_run_summary(nb::handle run);
// `_serialize_runs(runs)`: the run blocks, or "<runs />".
nb::str serialize_runs(nb::handle runs);

// ---- optimizer scope and batch targeting ----------------------------------------------------------------

// `_serialize_optimizer_scope(scope)`.
nb::str serialize_optimizer_scope(nb::handle scope);
// `_partition_runs_by_paths(runs, *, targeted_paths, deferred_paths)`: (targeted, deferred, unclassified).
nb::tuple partition_runs_by_paths(nb::handle runs, nb::handle targeted_paths, nb::handle deferred_paths);
// `_serialize_batch_targeting_context(*, runs, chosen_plan)`.
nb::str serialize_batch_targeting_context(nb::handle runs, nb::handle chosen_plan);

// ---- skipped files and memory context -------------------------------------------------------------------

// `_serialize_skipped_files(data)`: "reason=count, ..." or "None".
nb::str serialize_skipped_files(nb::handle data);
// `_serialize_memory_context(memory_context)`.
nb::str serialize_memory_context(nb::handle memory_context);
// `_serialize_memory_managed_sections(sections)`: at most 4 sections of at most 4 bullets.
nb::list serialize_memory_managed_sections(nb::handle sections);

// ---- analyses --------------------------------------------------------------------------------------------

// `_serialize_structure_analysis(structure_analysis)`.
nb::str serialize_structure_analysis(nb::handle structure_analysis);
// `_serialize_failure_analysis(analysis)`.
nb::str serialize_failure_analysis(nb::handle analysis);
// `_serialize_grounded_external_notes(notes)`.
nb::str serialize_grounded_external_notes(nb::handle notes);

// ---- policy texts and workspace hints -------------------------------------------------------------------

// The fixed texts, as UTF-8 (two policy texts hold typographic quotes). `policy_text` returns a Python str.
std::string_view structure_analysis_workspace_hint();
std::string_view grounding_workspace_hint();
std::string_view source_priority_policy();
std::string_view environment_interpretation_policy();
std::string_view product_boundary_policy();
std::string_view capability_authenticity_policy();
std::string_view shortcut_and_rebranding_policy();
std::string_view memory_consumption_policy();
std::string_view memory_writing_policy();
std::string_view path_and_scope_policy();
std::string_view skipped_file_uncertainty_policy();
std::string_view implementation_verification_principles();
std::string_view simulator_compatibility_policy();
std::string_view inconsistency_output_policy();

// `_snapshot_has_simulator_source(snapshot)`: a file path starts with ".kesmo/simulator/src/".
bool snapshot_has_simulator_source(nb::handle snapshot);
// `_simulator_source_workspace_hint(snapshot)`.
std::string_view simulator_source_workspace_hint(nb::handle snapshot);
// `_run_artifact_hint(*, before_after=False)`.
std::string_view run_artifact_hint(bool before_after);

// A Python str of a fixed text (decoded once per call).
nb::str policy_text(std::string_view text);

}  // namespace kesmo::evidence
