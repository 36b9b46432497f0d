// Helpers shared by the run-evidence serializers: interned names, a str builder on the interpreter's own
// writer (no round trip through UTF-8), and small checked wrappers over the C API.
#pragma once

#include "components/evidence/evidence.hpp"
#include "core/py.hpp"

#include <string_view>

namespace kesmo::evidence::detail {

namespace nb = nanobind;

// Checks the result of a C API call that returns a new reference (null on error).
inline nb::object take(PyObject *p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}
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

// `obj.get(key)` with the map's own `get` (a fast path for exact dicts).
nb::object map_get(nb::handle map, PyObject *key);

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
    // The rendering of `_value_for_prompt(value)`, without building the intermediate str.
    Writer &value(nb::handle v);
    // `_truncate_text(s, max_chars=cap)` of a str `s`, written.
    Writer &capped(nb::handle s, Py_ssize_t cap);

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
