// Evaluator results of a run: the normalized entries, the short outcome summary and the symptom label.
#include "components/evidence/common.hpp"

namespace kesmo::evidence {

using namespace detail;

// Turns a run's evaluator results into plain dicts, then derives two texts from such a list: a
// short outcome summary and one symptom label. Serialization copies four fields out of each
// result, whether a dict or an object, and the later functions look entries up by the same
// interned keys from names(), so both ends must agree on those keys. A results value that is not a
// list gives an empty list. The caller passes the normalized list on to the summary and label
// functions, which do not build it themselves.
nb::list serialize_evaluator_results(nb::handle run_result) {
    const Names &n = names();
    nb::object results = call_get_run_field(run_result, n.evaluator_results);
    nb::list out;
    if (!PyList_Check(results.ptr())) return out;
    // The list is read live (an element's attribute may run code that changes it), as a Python loop would.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); ++i) {
        // PyList_GET_ITEM only lends its reference. The lookups below may run Python code that
        // drops the item from the list, so an owned reference must be held first.
        nb::object item = nb::borrow(PyList_GET_ITEM(results.ptr(), i));
        nb::object evaluator_id = call_get_run_field(item, n.evaluator_id);
        nb::object score = call_get_run_field(item, n.score);
        nb::object feedback = call_get_run_field(item, n.feedback);
        nb::object error = call_get_run_field(item, n.execution_error);
        // The entry stores the formatted text, not the error object. With the module's own
        // formatter an error of None becomes the text "None".
        nb::object error_text = call_format_failure_summary(error);
        nb::object entry = take(PyDict_New());
        check(PyDict_SetItem(entry.ptr(), n.evaluator_id, evaluator_id.ptr()));
        check(PyDict_SetItem(entry.ptr(), n.score, score.ptr()));
        check(PyDict_SetItem(entry.ptr(), n.feedback, feedback.ptr()));
        check(PyDict_SetItem(entry.ptr(), n.execution_error, error_text.ptr()));
        check(PyList_Append(out.ptr(), entry.ptr()));
    }
    return out;
}

namespace {

// One part of the outcome summary: "id=..., score=..., feedback=..." read with the entry's own lookup.
void write_outcome_part(Writer &w, nb::handle item) {
    const Names &n = names();
    w.ascii("id=").value(map_get(item, n.evaluator_id));
    w.ascii(", score=").value(map_get(item, n.score));
    w.ascii(", feedback=").value(map_get(item, n.feedback));
}

}  // namespace

nb::str summarize_evaluator_outcomes(nb::handle normalized) {
    // None and an empty list both end here with the fixed "None" text. A failing truth test gives
    // -1, which must not be taken for true.
    int truth = PyObject_IsTrue(normalized.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::borrow<nb::str>(names().none_text);
    Writer w;
    nb::object head;
    // An exact list is sliced directly, and a shorter one just yields what it has. Other types,
    // list subclasses included, are sliced through their own item access.
    if (PyList_CheckExact(normalized.ptr())) {
        head = take(PyList_GetSlice(normalized.ptr(), 0, 3));
    } else {
        nb::object three = take(PyLong_FromLong(3));
        nb::object slice = take(PySlice_New(Py_None, three.ptr(), Py_None));
        head = take(PyObject_GetItem(normalized.ptr(), slice.ptr()));
    }
    nb::object it = take(PyObject_GetIter(head.ptr()));
    bool first = true;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!first) w.ascii(" | ");
        first = false;
        write_outcome_part(w, item);
    }
    // PyIter_Next returns null both at the end and on an error, so only this check tells a
    // finished loop from a broken one.
    if (PyErr_Occurred()) throw nb::python_error();
    // The size is that of the whole input, not of the slice: five entries give three parts and
    // then "... and 2 more evaluators".
    Py_ssize_t total = PyObject_Size(normalized.ptr());
    if (total < 0) throw nb::python_error();
    if (total > 3) {
        if (!first) w.ascii(" | ");
        w.ascii("... and ").number(total - 3).ascii(" more evaluators");
    }
    return w.finish();
}

namespace {

// `" ".join(str(e.get("feedback") or "") for e in normalized if isinstance(e, dict)).lower()`
nb::object feedback_text(nb::handle normalized) {
    const Names &n = names();
    nb::object parts = take(PyList_New(0));
    nb::object it = take(PyObject_GetIter(normalized.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        // Entries that are not dicts are skipped here, whereas any_score asks each entry it visits
        // for its score.
        if (!PyDict_Check(item.ptr())) continue;
        nb::object fb = map_get(item, n.feedback);
        int truth = PyObject_IsTrue(fb.ptr());
        if (truth < 0) throw nb::python_error();
        // Falsy feedback such as None or 0 adds n.empty instead of its own str, so the word "None"
        // does not get into the searched text.
        nb::object text = truth ? take(PyObject_Str(fb.ptr())) : nb::borrow(n.empty);
        check(PyList_Append(parts.ptr(), text.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Lowering the joined text once lets the lower-case keywords match feedback in whatever case
    // it was written.
    return kesmo::py_lower(kesmo::py_join(" ", parts));
}

// Tells whether some score satisfies `score op target` under Python's own comparison, stopping at
// the first that does. `skip_none` matters for Py_NE: None != 1.0 is true, so an unscored entry
// would otherwise count as a partial result.
bool any_score(nb::handle normalized, PyObject *target, int op, bool skip_none) {
    const Names &n = names();
    nb::object it = take(PyObject_GetIter(normalized.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object score = map_get(item, n.score);
        if (skip_none && score.is_none()) continue;
        nb::object r = take(PyObject_RichCompare(score.ptr(), target, op));
        int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) return true;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

nb::str label(const char *text) { return nb::steal<nb::str>(intern(text)); }

}  // namespace

nb::str infer_run_symptom_summary(nb::handle run_result, nb::handle normalized) {
    const Names &n = names();
    // The output is extracted before the failure is looked at, so an error raised by the
    // extraction passes out even for a failed run.
    nb::object final_output =
        call_extract_serialized_value(call_get_run_field(run_result, n.final_agent_output));
    nb::object failure = call_get_run_field(run_result, n.failure);
    // The order of the tests is the priority of the labels: a recorded failure hides an empty
    // output, which in turn hides the feedback and the scores.
    if (!failure.is_none()) return label("runtime_failure");
    if (final_output.is_none()) return label("empty_output");
    if (PyUnicode_Check(final_output.ptr())) {
        // An exact str is scanned in place. A str subclass is stripped first and is blank when
        // nothing is left.
        bool blank = PyUnicode_CheckExact(final_output.ptr())
                         ? is_blank(final_output)
                         : PyUnicode_GET_LENGTH(kesmo::py_strip(final_output).ptr()) == 0;
        if (blank) return label("empty_output");
    }
    nb::object text = feedback_text(normalized);
    // Built on the first call that gets this far and held for the process. The match is by
    // substring, so "formatting" in the feedback is enough for "format".
    static PyObject *const keywords[] = {intern("format"), intern("wrapper"), intern("code fence"),
                                         intern("serialized"), intern("surface")};
    for (PyObject *k : keywords) {
        int found = PyUnicode_Contains(text.ptr(), k);
        if (found < 0) throw nb::python_error();
        if (found) return label("format_or_surface_mismatch");
    }
    int truth = PyObject_IsTrue(normalized.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth) {
        // One zero outweighs other scores: 0.5 and 0.0 give the wrong-value label, 0.5 and 1.0 the
        // partial one, and 1.0 with None falls through to "passed_or_unclear".
        if (any_score(normalized, n.zero_float, Py_EQ, false)) return label("wrong_value_or_behavior");
        if (any_score(normalized, n.one_float, Py_NE, true)) return label("partial_behavior_mismatch");
    }
    return label("passed_or_unclear");
}

}  // namespace kesmo::evidence
