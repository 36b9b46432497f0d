/*
 * Ties each `Name` to one slot of the module namespace, so C++ code can tell whether Python code
 * has rebound that name. A registration that runs last stores the dictionary, the interned keys
 * and the object first bound to each key in one process-wide `Namespace`. Later, `current` reads
 * the dictionary afresh at each call, while `substituted` also compares the result with the stored
 * original and reports only a difference.
 */
#include "components/late_bound.hpp"

#include <array>

#include "components/frame.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::components {

namespace {

// Indexed by the value of `Name`, so both lists must keep the same order: `Name::SerializeRuns` is
// 11 and finds "_serialize_runs" at index 11. A surplus entry fails to compile, but a forgotten
// one only leaves a null pointer at the end.
constexpr std::array<const char *, static_cast<size_t>(Name::Count)> kNames = {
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
    "_serialize_optimizer_scope",
    "_partition_runs_by_paths",
    "_serialize_batch_targeting_context",
    "_serialize_skipped_files",
    "_serialize_memory_context",
    "_serialize_memory_managed_sections",
    "_serialize_structure_analysis",
    "_serialize_failure_analysis",
    "_serialize_grounded_external_notes",
    "_structure_analysis_workspace_hint",
    "_grounding_workspace_hint",
    "_simulator_source_workspace_hint",
    "_source_priority_policy",
    "_environment_interpretation_policy",
    "_product_boundary_policy",
    "_capability_authenticity_policy",
    "_shortcut_and_rebranding_policy",
    "_memory_consumption_policy",
    "_memory_writing_policy",
    "_path_and_scope_policy",
    "_skipped_file_uncertainty_policy",
    "_implementation_verification_principles",
    "_simulator_compatibility_policy",
    "_inconsistency_output_policy",
    "_snapshot_has_simulator_source",
    "_run_artifact_hint",
    "_build_active_path_summary",
    "_safe_artifact_name",
    "_render_run_summary_markdown",
    "_materialize_run_artifacts",
    "materialize_review_anchor_run_artifacts",
    "_render_code_diff_markdown",
    "json",
    "unified_diff",
    "Path",
    "materialize_code_snapshot",
    "_MAX_FILE_LIST_ENTRIES",
};

// Kept for the life of the process (the module is never unloaded).
struct Namespace {
    PyObject *dict = nullptr;
    std::array<PyObject *, kNames.size()> names{};
    // Strong references: an original that is rebound stays alive, so its address cannot be reused
    // by a new object and mislead the identity test in `substituted`.
    std::array<PyObject *, kNames.size()> originals{};
};

Namespace &space() {
    static Namespace ns;
    return ns;
}

// Records the namespace and what each name holds once the module has bound everything.
void bind_namespace(nb::module_ &module) {
    Namespace &ns = space();
    PyObject *dict = PyModule_GetDict(module.ptr());
    if (!dict) raise_python_error();
    for (size_t i = 0; i < kNames.size(); ++i) {
        ns.names[i] = PyUnicode_InternFromString(kNames[i]);
        if (!ns.names[i]) raise_python_error();
        PyObject *value = PyDict_GetItemWithError(dict, ns.names[i]);
        if (!value) {
            // A null result without a Python error means the key is absent; an error already set
            // is passed on unchanged.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s was not bound", kNames[i]);
            raise_python_error();
        }
        ns.originals[i] = Py_NewRef(value);
    }
    // Set last, because a non-null `dict` tells the readers that both arrays are filled.
    ns.dict = Py_NewRef(dict);
}

Registration reg(kOrderLateBound, &bind_namespace);

}  // namespace

namespace {

// What the namespace holds under the name now (borrowed); NameError when the name was deleted.
PyObject *bound(const Namespace &ns, size_t i) {
    PyObject *value = PyDict_GetItemWithError(ns.dict, ns.names[i]);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", ns.names[i]);
        raise_python_error();
    }
    return value;
}

}  // namespace

nb::object current(Name name) {
    const Namespace &ns = space();
    auto i = static_cast<size_t>(name);
    // Before binding has finished the arrays cannot be used, so the lookup goes through the
    // module's name.
    if (!ns.dict) return module_attr(kModuleName, kNames[i]);
    return nb::borrow(bound(ns, i));
}

nb::object substituted(Name name) {
    const Namespace &ns = space();
    if (!ns.dict) return {};
    auto i = static_cast<size_t>(name);
    PyObject *value = bound(ns, i);
    // Identity, not equality: an equal but distinct object counts as a substitute, and putting the
    // original back restores the C++ path.
    if (value == ns.originals[i]) return {};
    return nb::borrow(value);
}

}  // namespace kesmo::components
