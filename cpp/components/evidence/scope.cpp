// The optimizer-scope block and the batch-targeting block (runs grouped by the chosen plan's paths).
#include "components/evidence/common.hpp"

namespace kesmo::evidence {

using namespace detail;

namespace {

// `str(getattr(obj, name, "") or "")`
nb::object text_field(nb::handle obj, const char *name) {
    nb::object key = take(PyUnicode_InternFromString(name));
    nb::object v = getattr_or(obj, key.ptr(), names().empty);
    // The default above covers only a missing attribute; this test also turns stored falsy values
    // into the empty text, so None does not appear as "None", and 0 does not appear as "0".
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::borrow(names().empty);
    return take(PyObject_Str(v.ptr()));
}

// `bool(getattr(obj, name, default))`
bool flag_field(nb::handle obj, const char *name, bool dflt) {
    nb::object key = take(PyUnicode_InternFromString(name));
    // `dflt` applies only when the attribute is missing. One that is present but None counts as
    // false, even where the default is true.
    nb::object v = getattr_or(obj, key.ptr(), dflt ? Py_True : Py_False);
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

// "- key=`value`" lines.
void kv_line(Writer &w, const char *key) { w.ascii("\n- ").ascii(key).ascii("=`"); }

// `_truncate_text(text, max_chars=cap) or "(empty)"`
void capped_or_empty(Writer &w, nb::handle text, Py_ssize_t cap) {
    // The test is made on the truncated result, not on the input, and the result is kept as a
    // general object whose truth test may itself raise.
    nb::object r = call_truncate_text(text, cap);
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth)
        w.formatted(r);
    else
        w.ascii("(empty)");
}

void joined_or_none(Writer &w, nb::handle list) {
    nb::str joined = py_join(", ", list);
    // Tests the joined text rather than the list, so [""] gives "(none)" just as an empty list
    // does, while ["a", "b"] gives "a, b".
    if (PyUnicode_GET_LENGTH(joined.ptr()) == 0)
        w.ascii("(none)");
    else
        w.str(joined);
}

}  // namespace

// Reads all six attributes before writing anything. Each `kv_line` starts with a newline and
// leaves a backtick open, so the caller must write the value and then the closing backtick; the
// text therefore ends without a newline.
nb::str serialize_optimizer_scope(nb::handle scope) {
    nb::object change_scope = text_field(scope, "allowed_change_scope");
    bool keep_models_fixed = flag_field(scope, "keep_models_fixed", true);
    nb::object candidates = list_of_attr(scope, "allowed_model_candidates");
    // The two flags default in opposite directions: a scope without the attributes reports models
    // as fixed and key-backed tools as not allowed.
    bool api_key_tools = flag_field(scope, "allow_api_key_backed_tools", false);
    nb::object providers = list_of_attr(scope, "inferred_model_providers");
    nb::object summary = text_field(scope, "summary");

    Writer w;
    w.ascii("Optimizer scope:");
    kv_line(w, "allowed_change_scope");
    // The limit is passed explicitly, 200 here and 500 for the summary, so the module's default
    // cap plays no part.
    capped_or_empty(w, change_scope, 200);
    w.ascii("`");
    kv_line(w, "keep_models_fixed");
    // Spelled as Python prints a bool, not as C++ or JSON would.
    w.ascii(keep_models_fixed ? "True" : "False").ascii("`");
    kv_line(w, "allowed_model_candidates");
    joined_or_none(w, candidates);
    w.ascii("`");
    kv_line(w, "allow_api_key_backed_tools");
    w.ascii(api_key_tools ? "True" : "False").ascii("`");
    kv_line(w, "inferred_model_providers");
    joined_or_none(w, providers);
    w.ascii("`");
    kv_line(w, "summary");
    capped_or_empty(w, summary, 500);
    w.ascii("`");
    return w.finish();
}

namespace {

// `{p for p in paths if p}`
nb::object truthy_set(nb::handle paths) {
    // Duplicates collapse and falsy entries are left out; an unhashable entry such as a list makes
    // `PySet_Add` fail, and the error is passed on.
    nb::object set = take(PySet_New(nullptr));
    nb::object it = take(PyObject_GetIter(paths.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object p = nb::steal(raw);
        int truth = PyObject_IsTrue(p.ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) check(PySet_Add(set.ptr(), p.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return set;
}

}  // namespace

// Puts each run in exactly one list and keeps the input order within it. A path named in both sets
// counts as targeted, because that set is tested first: with targeted {a} and deferred {a, b},
// runs at a, b and c end up as [a], [b] and [c].
nb::tuple partition_runs_by_paths(nb::handle runs, nb::handle targeted_paths, nb::handle deferred_paths) {
    nb::object targeted_set = truthy_set(targeted_paths);
    nb::object deferred_set = truthy_set(deferred_paths);
    nb::object targeted = take(PyList_New(0));
    nb::object deferred = take(PyList_New(0));
    nb::object unclassified = take(PyList_New(0));
    PyObject *key_name = names().learning_environment_path;
    nb::object it = take(PyObject_GetIter(runs.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object run = nb::steal(raw);
        // Calls the run's own `get` method, so each run must offer one, as a dict does.
        nb::object path = take(PyObject_CallMethodOneArg(run.ptr(), names().get, key_name));
        int truth = PyObject_IsTrue(path.ptr());
        if (truth < 0) throw nb::python_error();
        // A path that is not a string is compared by its `str()`. A run without a path gets the
        // empty key, which `truthy_set` keeps out of both sets, so it ends up unclassified.
        nb::object key = truth ? take(PyObject_Str(path.ptr())) : nb::borrow(names().empty);
        int in_targeted = PySet_Contains(targeted_set.ptr(), key.ptr());
        if (in_targeted < 0) throw nb::python_error();
        if (in_targeted) {
            check(PyList_Append(targeted.ptr(), run.ptr()));
            continue;
        }
        int in_deferred = PySet_Contains(deferred_set.ptr(), key.ptr());
        if (in_deferred < 0) throw nb::python_error();
        check(PyList_Append((in_deferred ? deferred : unclassified).ptr(), run.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::make_tuple(targeted, deferred, unclassified);
}

// The runs are consumed once, by the partition; counts and run blocks are then made from the three
// groups, so a generator is enough.
nb::str serialize_batch_targeting_context(nb::handle runs, nb::handle chosen_plan) {
    nb::object targeted_paths = list_of_attr(chosen_plan, "targeted_environment_paths");
    nb::object deferred_paths = list_of_attr(chosen_plan, "deferred_environment_paths");
    nb::object target_rationale = text_field(chosen_plan, "target_selection_rationale");
    nb::object defer_rationale = text_field(chosen_plan, "defer_rationale");

    // `targeted, deferred, unclassified = _partition_runs_by_paths(...)`, found in the namespace now.
    nb::object partitioned;
    // A replacement is called with the paths as keywords, just as the Python function requires;
    // otherwise the C++ function is called directly, with the same arguments by position.
    if (nb::object f = substituted(Name::PartitionRunsByPaths); f.is_valid())
        partitioned = f(runs, nb::arg("targeted_paths") = targeted_paths,
                        nb::arg("deferred_paths") = deferred_paths);
    else
        partitioned = partition_runs_by_paths(runs, targeted_paths, deferred_paths);
    nb::object groups[3];
    {
        // Unpacks as Python would: a replacement may return any iterable, but it must give exactly
        // three items. Two items raise "not enough values", four raise "too many values".
        nb::object it = take(PyObject_GetIter(partitioned.ptr()));
        for (auto &g : groups) {
            PyObject *item = PyIter_Next(it.ptr());
            if (!item) {
                // An error raised by the iterator itself is kept; ValueError is set only when the
                // items simply ran out.
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 3)");
                throw nb::python_error();
            }
            g = nb::steal(item);
        }
        // A fourth item shows only by asking for it. Null here is the good case unless an error is
        // pending, which the last check catches.
        PyObject *extra = PyIter_Next(it.ptr());
        if (extra) {
            Py_DECREF(extra);
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
            throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }

    Writer w;
    w.ascii("Batch targeting context:");
    kv_line(w, "targeted_environment_paths");
    joined_or_none(w, targeted_paths);
    w.ascii("`");
    kv_line(w, "deferred_environment_paths");
    joined_or_none(w, deferred_paths);
    w.ascii("`");
    kv_line(w, "target_selection_rationale");
    capped_or_empty(w, target_rationale, 300);
    w.ascii("`");
    kv_line(w, "defer_rationale");
    capped_or_empty(w, defer_rationale, 300);
    w.ascii("`");
    static const char *const count_keys[] = {"targeted_run_count", "deferred_run_count",
                                             "unclassified_run_count"};
    static const char *const headings[] = {"Targeted runs:", "Deferred runs:", "Unclassified runs:"};
    for (int g = 0; g < 3; ++g) {
        kv_line(w, count_keys[g]);
        // All three counts are written, even when 0, whereas the sections below appear only for
        // groups that hold runs. Groups of 2, 0 and 1 give three count lines and two sections.
        w.number(list_len(groups[g])).ascii("`");
    }
    for (int g = 0; g < 3; ++g) {
        int truth = PyObject_IsTrue(groups[g].ptr());
        if (truth < 0) throw nb::python_error();
        if (!truth) continue;
        w.ascii("\n\n").ascii(headings[g]).ascii("\n");
        // Each group is serialized by a separate call, and `serialize_runs` numbers from 1 each
        // time, so a run index is unique only within its section.
        w.formatted(call_serialize_runs(groups[g]));
    }
    return w.finish();
}

}  // namespace kesmo::evidence
