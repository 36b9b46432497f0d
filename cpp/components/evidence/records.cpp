// Text bounding, value rendering and record access: the small functions every renderer of run evidence
// rests on.
#include "components/evidence/common.hpp"
#include "components/frame.hpp"

#include <cstdio>

namespace kesmo::evidence {

using namespace detail;

namespace detail {

// Provides the lookups, text caps and value rendering that the evidence serializers build on. A
// field read branches on the record's type, dict or object, and ends in map_get or getattr_or,
// which both turn a missing entry into a default. Rendering a value turns it into text and then
// caps it, and a failure summary reads two fields before falling back on that rendering. Calls
// between the public functions mostly go through module-level names. The interned keys are created
// once and shared by all of these paths.
PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;  // kept for good
}

const Names &names() {
    // Built on the first call and kept for the process. If a step throws, the static stays
    // uninitialized and the next call starts again. The interpreter lock must be held, since
    // Python objects are created here.
    static const Names n = [] {
        Names x{};
        x.value = intern("value");
        x.message = intern("message");
        x.error_type = intern("error_type");
        x.evaluator_results = intern("evaluator_results");
        x.evaluator_id = intern("evaluator_id");
        x.score = intern("score");
        x.feedback = intern("feedback");
        x.execution_error = intern("execution_error");
        x.final_agent_output = intern("final_agent_output");
        x.simulation_input = intern("simulation_input");
        x.failure = intern("failure");
        x.component_traces = intern("component_traces");
        x.strategy = intern("strategy");
        x.invocations = intern("invocations");
        x.diagnostics = intern("diagnostics");
        x.token_usage = intern("token_usage");
        x.llm_usage = intern("llm_usage");
        x.total_tokens = intern("total_tokens");
        x.prompt_tokens = intern("prompt_tokens");
        x.completion_tokens = intern("completion_tokens");
        x.environment = intern("environment");
        x.run_result = intern("run_result");
        x.tag = intern("tag");
        x.tags = intern("tags");
        x.learning_environment_path = intern("learning_environment_path");
        x.environment_tags = intern("environment_tags");
        x.normalized_evaluators = intern("normalized_evaluators");
        x.evaluator_outcome_summary = intern("evaluator_outcome_summary");
        x.symptom_summary = intern("symptom_summary");
        x.component_trace_summary = intern("component_trace_summary");
        x.usage_summary = intern("usage_summary");
        x.get = intern("get");
        x.strip = intern("strip");
        x.startswith = intern("startswith");
        x.max_file_list_entries = intern("_MAX_FILE_LIST_ENTRIES");
        x.none_text = intern("None");
        x.empty = intern("");
        x.zero_float = PyFloat_FromDouble(0.0);
        x.one_float = PyFloat_FromDouble(1.0);
        // The interned strings check themselves inside intern(), but the two floats are made
        // directly and so are checked here.
        if (!x.zero_float || !x.one_float) throw nb::python_error();
        x.header = intern("header");
        x.bullets = intern("bullets");
        x.text = intern("text");
        x.relative_recency_rank = intern("relative_recency_rank");
        return x;
    }();
    return n;
}

nb::object getattr_or(nb::handle obj, PyObject *name, nb::handle dflt) {
    PyObject *res = nullptr;
    // Gives 1 when found, 0 when missing and -1 on another error. Only an AttributeError counts as
    // missing, so a property that fails in another way still raises.
    int rc = _PyObject_LookupAttr(obj.ptr(), name, &res);
    if (rc < 0) throw nb::python_error();
    if (rc == 0) return nb::borrow(dflt);
    return nb::steal(res);
}

nb::object map_get(nb::handle map, PyObject *key) {
    // Only an exact dict is read directly. A subclass, or any other object, is asked through its
    // own `get`, so an override is honoured. A key that holds None cannot be told from an absent
    // one.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key);
        if (!v) {
            // Null means either an absent key or a failed lookup, for instance an error raised
            // while comparing keys, and only the pending error tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::none();
        }
        return nb::borrow(v);
    }
    return take(PyObject_CallMethodOneArg(map.ptr(), names().get, key));
}

Writer &Writer::number(Py_ssize_t n) {
    // A 64-bit value takes at most 20 characters with its sign, so 32 bytes hold it and the
    // terminator.
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%zd", n);
    return ascii(std::string_view(buf, static_cast<size_t>(len)));
}

void write_marker(Writer &w, Py_ssize_t cut) {
    // The number is how many characters were left out, not how many were kept.
    w.ascii("\n... [truncated ").number(cut).ascii(" chars]");
}

Writer &Writer::capped(nb::handle s, Py_ssize_t cap) {
    // `s` must be a str, as its length is read without a type check. The cap bounds the kept text
    // and not the marker: with 4100 characters and a cap of 4000, the first 4000 are written and
    // the marker says 100.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n <= cap) return str(s);
    substr(s, 0, cap);
    write_marker(*this, n - cap);
    return *this;
}

bool is_blank(nb::handle s) {
    PyObject *p = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    int kind = PyUnicode_KIND(p);
    const void *data = PyUnicode_DATA(p);
    // An empty string is blank because the loop finds nothing against it. PyUnicode_READ uses the
    // storage width in `kind`, so the same loop serves narrow and wide strings.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

}  // namespace detail

// ---- _truncate_text ---------------------------------------------------------------------------------

nb::object truncate_text(nb::handle value, nb::handle max_chars) {
    // Python's own operations throughout: len(), <=, slicing, subtraction and formatting, so any sized and
    // sliceable value behaves as it would in Python (a list is cut by items).
    Py_ssize_t size = PyObject_Size(value.ptr());
    // A value without a length raises here, before any comparison or slicing.
    if (size < 0) throw nb::python_error();
    nb::object length = take(PyLong_FromSsize_t(size));
    int le = PyObject_RichCompareBool(length.ptr(), max_chars.ptr(), Py_LE);
    if (le < 0) throw nb::python_error();
    // A value that fits comes back as the same object, with its type unchanged. Only a cut value
    // turns into text.
    if (le) return nb::borrow(value);
    nb::object slice = take(PySlice_New(Py_None, max_chars.ptr(), Py_None));
    nb::object head = take(PyObject_GetItem(value.ptr(), slice.ptr()));
    // The cut is computed by Python subtraction, so `max_chars` may be any object that compares
    // with, and subtracts from, an int.
    nb::object cut = take(PyNumber_Subtract(length.ptr(), max_chars.ptr()));
    nb::object empty = nb::borrow(names().empty);
    Writer w;
    // Formatting turns a sliced value of another type into text: a list of the numbers 1 to 5 with
    // a limit of 2 gives "[1, 2]" and a marker that says 3.
    w.str(take(PyObject_Format(head.ptr(), empty.ptr())));
    w.ascii("\n... [truncated ").str(take(PyObject_Format(cut.ptr(), empty.ptr()))).ascii(" chars]");
    return w.finish();
}

nb::object truncate_text(nb::handle value, Py_ssize_t max_chars) {
    // A negative limit must take the generic path, where Python slicing counts it from the end. A
    // str subclass goes there too, so its own length and slicing apply.
    if (PyUnicode_CheckExact(value.ptr()) && max_chars >= 0) {
        if (PyUnicode_GET_LENGTH(value.ptr()) <= max_chars) return nb::borrow(value);
        Writer w;
        w.capped(value, max_chars);
        return w.finish();
    }
    // As an object, `m` selects the overload that takes a handle, so this call does not come back
    // here.
    nb::object m = take(PyLong_FromSsize_t(max_chars));
    return truncate_text(value, m);
}

// Python entry point: exact ints within range take the fast path, anything else Python's generic one.
nb::object detail::py_truncate_text(nb::handle value, nb::handle max_chars) {
    // A bool is not an exact int and so goes to the generic version, as do ints too large for a
    // long long.
    if (PyLong_CheckExact(max_chars.ptr())) {
        int overflow = 0;
        long long m = PyLong_AsLongLongAndOverflow(max_chars.ptr(), &overflow);
        // -1 is also a valid result, so only a pending error makes it a failure.
        if (m == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) return truncate_text(value, static_cast<Py_ssize_t>(m));
    }
    return truncate_text(value, max_chars);
}

// ---- _value_for_prompt -----------------------------------------------------------------------------------

nb::object value_for_prompt(nb::handle value) {
    if (value.is_none()) return nb::borrow(names().none_text);
    // Text is capped as it is, without the quotes and escapes that repr would add.
    if (PyUnicode_Check(value.ptr())) return call_truncate_text(value);
    // The repr is built in full before it is capped, so a huge value costs its whole repr even
    // though little of it is kept.
    nb::object r = take(PyObject_Repr(value.ptr()));
    return call_truncate_text(r);
}

// ---- _get_run_field --------------------------------------------------------------------------------

nb::object get_run_field(nb::handle run, nb::handle field) {
    // A dict is read only by key, so its methods cannot show up as fields: asking for "get" or
    // "items" looks for such a key.
    if (PyDict_Check(run.ptr())) return map_get(run, field.ptr());
    return getattr_or(run, field.ptr(), nb::none());
}

nb::object get_run_field(nb::handle run, const char *field) {
    // Makes a new str on each call. Callers that already hold an interned name avoid this through
    // the other overload.
    nb::object name = take(PyUnicode_FromString(field));
    return get_run_field(run, name);
}

// ---- _extract_serialized_value --------------------------------------------------------------------------

nb::object extract_serialized_value(nb::handle value) {
    PyObject *key = names().value;
    if (PyDict_CheckExact(value.ptr())) return map_get(value, key);  // absent key reads as None either way
    if (PyDict_Check(value.ptr())) {
        // A dict subclass is asked for membership through its own `__contains__`. Only when it
        // denies the key does the read go on to the module-level field lookup.
        int has = PySequence_Contains(value.ptr(), key);
        if (has < 0) throw nb::python_error();
        if (has) return map_get(value, key);
    }
    return call_get_run_field(value, key);
}

// ---- _format_failure_summary ----------------------------------------------------------------------------

nb::object format_failure_summary(nb::handle value) {
    const Names &n = names();
    if (value.is_none()) return nb::borrow(n.none_text);
    nb::object message = call_get_run_field(value, n.message);
    nb::object error_type = call_get_run_field(value, n.error_type);
    // The message decides the form. "ValueError" with "bad input" gives "ValueError: bad input",
    // and without a usable error type the message object itself is returned. An empty or non-text
    // message renders the whole record, even when the error type is good.
    if (PyUnicode_Check(message.ptr()) && PyUnicode_GET_LENGTH(message.ptr()) > 0) {
        if (PyUnicode_Check(error_type.ptr()) && PyUnicode_GET_LENGTH(error_type.ptr()) > 0) {
            Writer w;
            w.str(error_type).ascii(": ").str(message);
            return w.finish();
        }
        return message;
    }
    return call_value_for_prompt(value);
}

}  // namespace kesmo::evidence
