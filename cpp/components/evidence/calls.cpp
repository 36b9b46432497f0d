// Calls between the run-evidence functions go through the module namespace (see common.hpp).
#include <array>

#include "components/evidence/common.hpp"
#include "components/frame.hpp"

namespace kesmo::evidence::detail {

namespace {

constexpr std::array<const char *, static_cast<size_t>(Fn::Count)> kNames = {
    "_truncate_text",
    "_value_for_prompt",
    "_get_run_field",
    "_extract_serialized_value",
    "_format_failure_summary",
    "_summarize_component_traces",
    "_summarize_usage",
    "_serialize_evaluator_results",
    "_summarize_evaluator_outcomes",
    "_infer_run_symptom_summary",
    "_normalize_run_summary",
    "_serialize_runs",
    "_partition_runs_by_paths",
    "_serialize_memory_managed_sections",
    "_snapshot_has_simulator_source",
};

// Kept for the life of the process (the module is never unloaded).
struct Namespace {
    PyObject *dict = nullptr;
    std::array<PyObject *, static_cast<size_t>(Fn::Count)> names{};
    std::array<PyObject *, static_cast<size_t>(Fn::Count)> originals{};
};

Namespace &space() {
    static Namespace ns;
    return ns;
}

}  // namespace

void bind_namespace(nb::handle module) {
    Namespace &ns = space();
    PyObject *dict = PyModule_GetDict(module.ptr());
    if (!dict) throw nb::python_error();
    for (size_t i = 0; i < kNames.size(); ++i) {
        ns.names[i] = intern(kNames[i]);
        PyObject *f = PyDict_GetItemWithError(dict, ns.names[i]);
        if (!f) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s was not created", kNames[i]);
            throw nb::python_error();
        }
        Py_INCREF(f);
        ns.originals[i] = f;
    }
    Py_INCREF(dict);
    ns.dict = dict;
}

nb::object substituted(Fn f) {
    const Namespace &ns = space();
    if (!ns.dict) return {};
    auto i = static_cast<size_t>(f);
    PyObject *current = PyDict_GetItemWithError(ns.dict, ns.names[i]);
    if (current == ns.originals[i]) return {};
    if (!current) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", ns.names[i]);
        throw nb::python_error();
    }
    return nb::borrow(current);
}

nb::object formatted(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow(obj);
    return take(PyObject_Format(obj.ptr(), names().empty));
}

nb::object call_truncate_text(nb::handle value) {
    if (nb::object f = substituted(Fn::TruncateText); f.is_valid()) return f(value);
    return truncate_text(value, components::kMaxPromptFieldChars);
}

nb::object call_truncate_text(nb::handle value, Py_ssize_t max_chars) {
    if (nb::object f = substituted(Fn::TruncateText); f.is_valid())
        return f(value, nb::arg("max_chars") = max_chars);
    return truncate_text(value, max_chars);
}

nb::object call_value_for_prompt(nb::handle value) {
    if (nb::object f = substituted(Fn::ValueForPrompt); f.is_valid()) return f(value);
    return value_for_prompt(value);
}

nb::object call_get_run_field(nb::handle run, PyObject *field) {
    if (nb::object f = substituted(Fn::GetRunField); f.is_valid()) return f(run, nb::handle(field));
    return get_run_field(run, nb::handle(field));
}

nb::object call_extract_serialized_value(nb::handle value) {
    if (nb::object f = substituted(Fn::ExtractSerializedValue); f.is_valid()) return f(value);
    return extract_serialized_value(value);
}

nb::object call_format_failure_summary(nb::handle value) {
    if (nb::object f = substituted(Fn::FormatFailureSummary); f.is_valid()) return f(value);
    return format_failure_summary(value);
}

nb::object call_serialize_evaluator_results(nb::handle run_result) {
    if (nb::object f = substituted(Fn::SerializeEvaluatorResults); f.is_valid()) return f(run_result);
    return serialize_evaluator_results(run_result);
}

nb::object call_summarize_evaluator_outcomes(nb::handle normalized) {
    if (nb::object f = substituted(Fn::SummarizeEvaluatorOutcomes); f.is_valid()) return f(normalized);
    return summarize_evaluator_outcomes(normalized);
}

nb::object call_infer_run_symptom_summary(nb::handle run_result, nb::handle normalized) {
    if (nb::object f = substituted(Fn::InferRunSymptomSummary); f.is_valid())
        return f(run_result, normalized);
    return infer_run_symptom_summary(run_result, normalized);
}

nb::object call_summarize_component_traces(nb::handle run_result) {
    if (nb::object f = substituted(Fn::SummarizeComponentTraces); f.is_valid()) return f(run_result);
    return summarize_component_traces(run_result);
}

nb::object call_summarize_usage(nb::handle run_result) {
    if (nb::object f = substituted(Fn::SummarizeUsage); f.is_valid()) return f(run_result);
    return summarize_usage(run_result);
}

nb::object call_normalize_run_summary(nb::handle run) {
    if (nb::object f = substituted(Fn::NormalizeRunSummary); f.is_valid()) return f(run);
    return normalize_run_summary(run);
}

nb::object call_serialize_runs(nb::handle runs) {
    if (nb::object f = substituted(Fn::SerializeRuns); f.is_valid()) return f(runs);
    return serialize_runs(runs);
}

nb::object call_serialize_memory_managed_sections(nb::handle sections) {
    if (nb::object f = substituted(Fn::SerializeMemoryManagedSections); f.is_valid()) return f(sections);
    return serialize_memory_managed_sections(sections);
}

// ---- the Writer's late-bound pieces ------------------------------------------------------------------

Writer &Writer::formatted(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return str(obj);
    return str(detail::formatted(obj));
}

Writer &Writer::truncated(nb::handle s) {
    if (nb::object f = substituted(Fn::TruncateText); f.is_valid()) return formatted(f(s));
    return capped(s, components::kMaxPromptFieldChars);
}

Writer &Writer::value(nb::handle v) {
    if (nb::object f = substituted(Fn::ValueForPrompt); f.is_valid()) return formatted(f(v));
    if (v.is_none()) return ascii("None");
    if (PyUnicode_Check(v.ptr())) return truncated(v);
    nb::object r = take(PyObject_Repr(v.ptr()));
    return truncated(r);
}

}  // namespace kesmo::evidence::detail
