/*
 * Builds two blocks of prompt text from a Python record: the approved plan with its reasoning, and
 * a summary of which files an edit changed. Each serializer reads the record's attributes, writes
 * into a Writer and returns the finished Python string. The Registration objects bind both as
 * module functions, while the review prompt builders also call them directly in C++. Neither keeps
 * state between calls; the diff summary looks up its status constant and its list cap afresh each
 * time. Python errors leave as C++ exceptions, so no partly built text is returned.
 */
#include "components/prompts/plan_serializers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace nb = nanobind;
using namespace common;
using evidence::detail::take;

namespace {

void add_approved_plan(nb::module_ &m) {
    // none() lets a None argument past nanobind's own check, so it reaches the serializer.
    def_function(m, "_serialize_approved_plan", &serialize_approved_plan, nb::arg("data").none());
}

void add_code_diff_summary(nb::module_ &m) {
    def_function(m, "_serialize_code_diff_summary", &serialize_code_diff_summary, nb::arg("data").none());
}

Registration reg_plan(components::kOrderPromptSerializers + slot::kApprovedPlan, &add_approved_plan);
Registration reg_diff(components::kOrderOtherPrompts + slot::kCodeDiffSummary, &add_code_diff_summary);

}  // namespace

nb::str serialize_approved_plan(nb::handle data) {
    nb::object plan = attr(data, "chosen_plan");
    // The plan is rendered before anything is written, so a plan that fails to serialize raises
    // before the diagnosis summary is even read. An absent plan becomes the literal text None.
    nb::object plan_text = plan.is_none() ? nb::object(nb::str("None")) : nb::object(plan_json(plan));
    Writer w;
    w.ascii("Diagnosis summary:\n");
    put_capped_or_none(w, attr(data, "diagnosis_summary"));
    w.ascii("\n\nChosen plan:\n");
    put(w, plan_text);
    w.ascii("\n\nAnti-overfitting rationale:\n");
    put_capped_or_none(w, attr(data, "anti_overfitting_rationale"));
    return w.finish();
}

// The two counts have different bases: changed files are counted once per path, unchanged ones
// once per list entry. For the entries a (unchanged), a (modified), b (unchanged), the later a
// wins, giving one changed file and an unchanged count of 2.
nb::str serialize_code_diff_summary(nb::handle data) {
    nb::object files = attr(attr(data, "new_code_snapshot"), "files");
    nb::object unchanged = attr(kesmo::module_attr(components::kModuleName, "CodeFileStatus"), "UNCHANGED");
    auto is_unchanged = [&](nb::handle file) {
        nb::object status = attr(file, "status");
        // Returns -1 when the comparison itself raises, so the result must be checked before it is
        // used as a truth value.
        int eq = PyObject_RichCompareBool(status.ptr(), unchanged.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        return eq != 0;
    };

    // Files keyed by path (a later file with the same path replaces an earlier one), visited by path.
    nb::dict by_path;
    Py_ssize_t unchanged_count = 0;
    {
        // The files are iterated again further down for the unchanged count, so this must be a
        // re-iterable collection; a one-shot iterator would be empty the second time.
        nb::object it = take(PyObject_GetIter(files.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object file = nb::steal(raw);
            by_path[attr(file, "path")] = file;
        }
        // PyIter_Next returns null both at the end and on an error; only this check tells them
        // apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object paths = take(PySequence_List(by_path.ptr()));
    // Sorting uses the paths' own ordering, so they must be comparable with each other.
    if (PyList_Sort(paths.ptr()) < 0) throw nb::python_error();

    std::vector<std::pair<nb::object, nb::object>> changed;  // (path, file) in path order
    for (nb::handle path : nb::borrow<nb::list>(paths)) {
        nb::object file = nb::borrow(PyDict_GetItemWithError(by_path.ptr(), path.ptr()));
        if (!file.is_valid()) throw nb::python_error();
        if (is_unchanged(file)) continue;
        changed.emplace_back(nb::borrow(path), file);
    }
    {
        nb::object it = take(PyObject_GetIter(files.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object file = nb::steal(raw);
            if (is_unchanged(file)) ++unchanged_count;
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }

    // The cap is read now, so a changed module constant takes effect on the next call.
    nb::object limit_obj = components::current(components::Name::MaxFileListEntries);
    // Passing an exception type makes an integer too large for Py_ssize_t raise instead of being
    // clipped. As -1 is also a valid limit, the next line asks whether an error is set.
    Py_ssize_t limit = PyNumber_AsSsize_t(limit_obj.ptr(), PyExc_OverflowError);
    if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
    // Signed, because the slice below may add a negative limit to it. With 5 changed files, a
    // limit of 3 shows 3, a limit of -2 also shows 3, and -7 is clamped to 0.
    const auto count = static_cast<Py_ssize_t>(changed.size());
    // Python's slice `entries[:limit]`.
    Py_ssize_t shown = limit >= 0 ? std::min(limit, count) : std::max<Py_ssize_t>(count + limit, 0);

    Writer w;
    w.ascii("unchanged_file_count: ").number(unchanged_count);
    w.ascii("\nchanged_file_count: ").number(count).ascii("\n");
    if (count == 0) {
        w.ascii("No changed files.");
        return w.finish();
    }
    for (Py_ssize_t i = 0; i < shown; ++i) {
        if (i) w.ascii("\n\n");
        const auto &[path, file] = changed[static_cast<size_t>(i)];
        nb::object status = attr(file, "status");
        // The status's text value; a plain text status stands for itself.
        nb::object value = evidence::detail::getattr_or(status, evidence::detail::intern("value"), status);
        w.ascii("path: ");
        put(w, path);
        w.ascii("\nstatus: ");
        put(w, value);
    }
    if (count > limit) {
        // With 5 changed files and a limit of 3, the tail reports 2 more. With a limit of 0 no
        // entry precedes it, so the separator is left out.
        if (shown) w.ascii("\n\n");
        w.ascii("... and ").number(count - limit).ascii(" more changed files");
    }
    return w.finish();
}

}  // namespace kesmo::prompts
