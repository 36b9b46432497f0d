// Helpers shared by the run-evidence serializers: interned names, a str builder on the interpreter's own
// writer (no round trip through UTF-8), and small checked wrappers over the C API.
#pragma once

#include "components/evidence/evidence.hpp"
#include "components/late_bound.hpp"
#include "core/py.hpp"

#include <string_view>

namespace kesmo::evidence::detail {

namespace nb = nanobind;

// Checks the result of a C API call: `take` a new reference (null on error), `check` a status.
using kesmo::take;
inline void check(int rc) {
    if (rc < 0) throw nb::python_error();
}

// An interned str, created once and kept for the life of the process (never freed: see the note on static
// objects in the design).
PyObject *intern(const char *text);

// Frequently used names and constants.
struct Names {
    PyObject *value, *message, *error_type, *evaluator_results, *evaluator_id, *score, *feedback,
        *execution_error, *final_agent_output, *simulation_input, *failure, *component_traces, *strategy,
        *invocations, *diagnostics, *token_usage, *llm_usage, *total_tokens, *prompt_tokens,
        *completion_tokens,
        *environment, *run_result, *tag, *tags, *learning_environment_path, *environment_tags,
        *normalized_evaluators, *evaluator_outcome_summary, *symptom_summary, *component_trace_summary,
        *usage_summary, *get, *strip, *startswith, *max_file_list_entries, *none_text, *empty, *zero_float,
        *one_float, *header, *bullets, *text, *relative_recency_rank;
};
const Names &names();

// Reads `getattr(obj, name, default)`: the default only when the attribute is missing (AttributeError).
nb::object getattr_or(nb::handle obj, PyObject *name, nb::handle dflt);

// `getattr(obj, name)`: a missing attribute raises AttributeError, as plain attribute access does.
inline nb::object attr(nb::handle obj, const char *name) {
    return take(PyObject_GetAttrString(obj.ptr(), name));
}
// `getattr(obj, name, dflt)`: the default only when the attribute is missing.
inline nb::object attr_or(nb::handle obj, const char *name, nb::handle dflt) {
    return kesmo::getattr_or(obj, name, dflt);
}

// `obj.get(key)` with the map's own `get` (a fast path for exact dicts).
nb::object map_get(nb::handle map, PyObject *key);

// ---- calls through the module namespace ----------------------------------------------------------------
//
// Every call of one of the module's functions from C++ goes through its module-level name (see
// components/late_bound.hpp), so a name rebound on the module is honoured. Each wrapper behaves as the
// Python call `_name(args)` in the module's namespace; results are what the name's function returns (any
// object once the name is rebound).
using components::call_positional;
using components::Name;
using components::substituted;

nb::object call_truncate_text(nb::handle value);                     // default cap
nb::object call_truncate_text(nb::handle value, Py_ssize_t max_chars);  // max_chars=...
nb::object call_value_for_prompt(nb::handle value);
nb::object call_get_run_field(nb::handle run, PyObject *field);
nb::object call_extract_serialized_value(nb::handle value);
nb::object call_format_failure_summary(nb::handle value);
nb::object call_serialize_evaluator_results(nb::handle run_result);
nb::object call_summarize_evaluator_outcomes(nb::handle normalized);
nb::object call_infer_run_symptom_summary(nb::handle run_result, nb::handle normalized);
nb::object call_summarize_component_traces(nb::handle run_result);
nb::object call_summarize_usage(nb::handle run_result);
nb::object call_normalize_run_summary(nb::handle run);
nb::object call_serialize_runs(nb::handle runs);
nb::object call_serialize_memory_managed_sections(nb::handle sections);
nb::object call_serialize_optimizer_scope(nb::handle scope);
nb::object call_serialize_batch_targeting_context(nb::handle runs, nb::handle chosen_plan);  // by keyword
nb::object call_serialize_skipped_files(nb::handle data);
nb::object call_serialize_memory_context(nb::handle memory_context);
nb::object call_serialize_structure_analysis(nb::handle structure_analysis);
nb::object call_serialize_failure_analysis(nb::handle analysis);
nb::object call_serialize_grounded_external_notes(nb::handle notes);
bool call_snapshot_has_simulator_source(nb::handle snapshot);  // the truth of the result
nb::object call_simulator_source_workspace_hint(nb::handle snapshot);
nb::object call_run_artifact_hint();                    // `_run_artifact_hint()`
nb::object call_run_artifact_hint(bool before_after);   // `_run_artifact_hint(before_after=...)`
// A function of no arguments that returns a fixed text (the policy texts, two workspace hints).
nb::object call_fixed_text(Name name);

// The str that the fixed-text function `name` returns (the same object on every call).
nb::object fixed_text_object(Name name);

// `format(obj, "")`, as an f-string writes a value (a str comes back as itself).
nb::object formatted(nb::handle obj);

// A str under construction.
class Writer {
public:
    Writer() {
        _PyUnicodeWriter_Init(&w_);
        w_.overallocate = 1;
    }
    ~Writer() {
        if (!done_) _PyUnicodeWriter_Dealloc(&w_);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    Writer &ascii(std::string_view s) {
        check(_PyUnicodeWriter_WriteASCIIString(&w_, s.data(), static_cast<Py_ssize_t>(s.size())));
        return *this;
    }
    // Any str (subclasses by their character data).
    Writer &str(nb::handle s) {
        check(_PyUnicodeWriter_WriteStr(&w_, s.ptr()));
        return *this;
    }
    Writer &substr(nb::handle s, Py_ssize_t start, Py_ssize_t end) {
        check(_PyUnicodeWriter_WriteSubstring(&w_, s.ptr(), start, end));
        return *this;
    }
    Writer &number(Py_ssize_t n);
    // What `_value_for_prompt(value)` returns, written (without building the intermediate str while the
    // name holds this module's own function).
    Writer &value(nb::handle v);
    // The first `cap` characters of the str `s` and the truncation marker when `s` is longer: the work of
    // `_truncate_text` itself, not a call through the namespace.
    Writer &capped(nb::handle s, Py_ssize_t cap);
    // What `_truncate_text(s)` (default cap) returns for a str `s`, written; a late-bound call.
    Writer &truncated(nb::handle s);
    // Any object, written as an f-string writes it.
    Writer &formatted(nb::handle obj);

    bool empty() const { return w_.pos == 0; }
    nb::str finish() {
        done_ = true;
        PyObject *r = _PyUnicodeWriter_Finish(&w_);
        if (!r) throw nb::python_error();
        return nb::steal<nb::str>(r);
    }

private:
    _PyUnicodeWriter w_;
    bool done_ = false;
};

// "\n... [truncated N chars]" after the first `cap` characters: used where the cut is written directly.
void write_marker(Writer &w, Py_ssize_t cut);

// len() of a list (a subclass may define its own).
inline Py_ssize_t list_len(nb::handle list) {
    if (PyList_CheckExact(list.ptr())) return PyList_GET_SIZE(list.ptr());
    Py_ssize_t n = PyObject_Size(list.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// `_truncate_text` as Python calls it (any `max_chars` object).
nb::object py_truncate_text(nb::handle value, nb::handle max_chars);

// True when the exact str `s` is empty after stripping Python white space.
bool is_blank(nb::handle s);

}  // namespace kesmo::evidence::detail
