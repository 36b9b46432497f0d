// Calls of the run-evidence functions through the module namespace (see common.hpp).
#include "components/evidence/common.hpp"
#include "components/frame.hpp"

namespace kesmo::evidence::detail {

// The exact check is deliberate in effect: a str subclass goes through PyObject_Format, so its own
// __format__ is honoured as in an f-string.
nb::object formatted(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow(obj);
    return take(PyObject_Format(obj.ptr(), names().empty));
}

// No max_chars is passed to a replacement, so its own default applies; the cap constant is used
// for the module's own function.
nb::object call_truncate_text(nb::handle value) {
    if (nb::object f = substituted(Name::TruncateText); f.is_valid()) return f(value);
    return truncate_text(value, components::kMaxPromptFieldChars);
}

// Here the limit reaches a replacement by keyword, so its parameter must be called max_chars.
nb::object call_truncate_text(nb::handle value, Py_ssize_t max_chars) {
    if (nb::object f = substituted(Name::TruncateText); f.is_valid())
        return f(value, nb::arg("max_chars") = max_chars);
    return truncate_text(value, max_chars);
}

// The pattern of most wrappers below: the name to look up, the module's own function to use while
// the name is not rebound, then the arguments in Python order. The name and the function must
// belong together, or a rebinding would replace the wrong call.
nb::object call_value_for_prompt(nb::handle value) {
    return call_positional(Name::ValueForPrompt, value_for_prompt, value);
}

nb::object call_get_run_field(nb::handle run, PyObject *field) {
    nb::handle f(field);
    // The field arrives as a borrowed pointer and is wrapped without taking ownership, so it must
    // outlive the call. The lambda gives call_positional one callable that takes two handles.
    return call_positional(Name::GetRunField, [](nb::handle r, nb::handle k) { return get_run_field(r, k); },
                           run, f);
}

nb::object call_extract_serialized_value(nb::handle value) {
    return call_positional(Name::ExtractSerializedValue, extract_serialized_value, value);
}

nb::object call_format_failure_summary(nb::handle value) {
    return call_positional(Name::FormatFailureSummary, format_failure_summary, value);
}

nb::object call_serialize_evaluator_results(nb::handle run_result) {
    return call_positional(Name::SerializeEvaluatorResults, serialize_evaluator_results, run_result);
}

nb::object call_summarize_evaluator_outcomes(nb::handle normalized) {
    return call_positional(Name::SummarizeEvaluatorOutcomes, summarize_evaluator_outcomes, normalized);
}

nb::object call_infer_run_symptom_summary(nb::handle run_result, nb::handle normalized) {
    return call_positional(Name::InferRunSymptomSummary, infer_run_symptom_summary, run_result, normalized);
}

nb::object call_summarize_component_traces(nb::handle run_result) {
    return call_positional(Name::SummarizeComponentTraces, summarize_component_traces, run_result);
}

nb::object call_summarize_usage(nb::handle run_result) {
    return call_positional(Name::SummarizeUsage, summarize_usage, run_result);
}

// Once the name is rebound the result may be another kind of object, yet the run artifacts read it
// by key, such as "tag" and "run_result", so a replacement has to supply those keys.
nb::object call_normalize_run_summary(nb::handle run) {
    return call_positional(Name::NormalizeRunSummary, normalize_run_summary, run);
}

nb::object call_serialize_runs(nb::handle runs) {
    return call_positional(Name::SerializeRuns, serialize_runs, runs);
}

nb::object call_serialize_memory_managed_sections(nb::handle sections) {
    return call_positional(Name::SerializeMemoryManagedSections, serialize_memory_managed_sections, sections);
}

nb::object call_serialize_optimizer_scope(nb::handle scope) {
    return call_positional(Name::SerializeOptimizerScope, serialize_optimizer_scope, scope);
}

nb::object call_serialize_batch_targeting_context(nb::handle runs, nb::handle chosen_plan) {
    // Written out instead of using call_positional because both arguments go by keyword; a
    // replacement must accept the names runs and chosen_plan.
    if (nb::object f = substituted(Name::SerializeBatchTargetingContext); f.is_valid())
        return f(nb::arg("runs") = runs, nb::arg("chosen_plan") = chosen_plan);
    return serialize_batch_targeting_context(runs, chosen_plan);
}

nb::object call_serialize_skipped_files(nb::handle data) {
    return call_positional(Name::SerializeSkippedFiles, serialize_skipped_files, data);
}

nb::object call_serialize_memory_context(nb::handle memory_context) {
    return call_positional(Name::SerializeMemoryContext, serialize_memory_context, memory_context);
}

// None is passed on like other values; the module's own function turns it into the placeholder
// text, and a replacement has to handle it itself.
nb::object call_serialize_structure_analysis(nb::handle structure_analysis) {
    return call_positional(Name::SerializeStructureAnalysis, serialize_structure_analysis,
                           structure_analysis);
}

nb::object call_serialize_failure_analysis(nb::handle analysis) {
    return call_positional(Name::SerializeFailureAnalysis, serialize_failure_analysis, analysis);
}

nb::object call_serialize_grounded_external_notes(nb::handle notes) {
    return call_positional(Name::SerializeGroundedExternalNotes, serialize_grounded_external_notes, notes);
}

bool call_snapshot_has_simulator_source(nb::handle snapshot) {
    // A replacement may return an arbitrary object, so its Python truth value is taken: an empty
    // str counts as false. If the truth test itself raises, the exception propagates rather than
    // reading as true.
    if (nb::object f = substituted(Name::SnapshotHasSimulatorSource); f.is_valid()) {
        nb::object r = f(snapshot);
        int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw nb::python_error();
        return truth != 0;
    }
    return snapshot_has_simulator_source(snapshot);
}

nb::object call_simulator_source_workspace_hint(nb::handle snapshot) {
    if (nb::object f = substituted(Name::SimulatorSourceWorkspaceHint); f.is_valid()) return f(snapshot);
    // The module's own hint is turned into a Python object here, whereas a replacement's result is
    // returned untouched.
    return policy_text(simulator_source_workspace_hint(snapshot));
}

nb::object call_run_artifact_hint() {
    // Calls a replacement with no arguments, leaving its default in force; the module's own hint
    // is made with false. The overload below passes the flag explicitly, so a replacement can tell
    // the two calls apart.
    if (nb::object f = substituted(Name::RunArtifactHint); f.is_valid()) return f();
    return policy_text(run_artifact_hint(false));
}

nb::object call_run_artifact_hint(bool before_after) {
    if (nb::object f = substituted(Name::RunArtifactHint); f.is_valid())
        return f(nb::arg("before_after") = before_after);
    return policy_text(run_artifact_hint(before_after));
}

nb::object call_fixed_text(Name name) {
    // The same name selects the replacement and the fixed text, so a new text function needs no
    // wrapper of its own, but it must be known to fixed_text_object.
    if (nb::object f = substituted(name); f.is_valid()) return f();
    return fixed_text_object(name);
}

// ---- the Writer's late-bound pieces ------------------------------------------------------------------

Writer &Writer::formatted(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return str(obj);
    // The qualifier is needed: inside the class, a plain formatted would find this member instead
    // of the free function that returns the object.
    return str(detail::formatted(obj));
}

Writer &Writer::truncated(nb::handle s) {
    // The lookup happens on each write, so a rebinding takes effect from the next value on. A
    // replacement may return something other than a str, hence formatted; the other path writes
    // the capped characters straight into the buffer.
    if (nb::object f = substituted(Name::TruncateText); f.is_valid()) return formatted(f(s));
    return capped(s, components::kMaxPromptFieldChars);
}

Writer &Writer::value(nb::handle v) {
    // This test comes first, so a replacement sees the raw value, None included. Without one, None
    // gives None, "abc" gives abc and a list holding "a" gives ['a'].
    if (nb::object f = substituted(Name::ValueForPrompt); f.is_valid()) return formatted(f(v));
    if (v.is_none()) return ascii("None");
    // Accepts str subclasses too, which keeps them from being written as a quoted repr.
    if (PyUnicode_Check(v.ptr())) return truncated(v);
    // The whole repr is built before it is cut, so the cap limits the output but not the work for
    // a large object. Both this and the str branch go through truncated, so a rebound
    // `_truncate_text` applies to them even when `_value_for_prompt` is not rebound.
    nb::object r = take(PyObject_Repr(v.ptr()));
    return truncated(r);
}

}  // namespace kesmo::evidence::detail
