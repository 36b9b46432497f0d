// The pool of candidate regression environments that the selector picks from: per candidate summary its
// path, tags, target, evaluators and input, and the description of the environment document of the same
// path when it has one.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;
using evidence::detail::check;
using evidence::detail::take;

namespace {

// Environment path -> document contents; a later document of the same path replaces an earlier one.
nb::object document_index(nb::handle documents) {
    nb::object index = take(PyDict_New());
    nb::object it = take(PyObject_GetIter(documents.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object doc = nb::steal(raw);
        nb::object path = attr_or(doc, "environment_path", evidence::detail::names().empty);
        // Documents without a usable path are left out, so a summary that has no path cannot pick
        // up a description.
        if (!truthy(path)) continue;
        nb::object contents = attr_or(doc, "contents", Py_None);
        // The entry is stored even when its contents are empty, so a later empty document still
        // replaces an earlier one of the same path and removes its description.
        if (!truthy(contents)) contents = take(PyDict_New());
        check(PyDict_SetItem(index.ptr(), path.ptr(), contents.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return index;
}

// The document description of `path`: a str under "description" of a map entry, else "".
nb::object description_of(nb::handle index, nb::handle path) {
    nb::object empty = nb::borrow(evidence::detail::names().empty);
    // The result is a borrowed reference, kept alive by the index. Null with no error set just
    // means that no document has this path.
    PyObject *entry = PyDict_GetItemWithError(index.ptr(), path.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return empty;
    }
    // Contents of another shape are tolerated: an entry that is not a dict, or a description that
    // is not a str, counts as no description and does not fail the whole pool.
    if (!PyDict_Check(entry)) return empty;
    nb::object key = take(PyUnicode_FromString("description"));
    nb::object value = evidence::detail::map_get(entry, key.ptr());
    if (!PyUnicode_Check(value.ptr())) return empty;
    return value;
}

}  // namespace

nb::str serialize_candidate_environment_pool(nb::handle summaries, nb::handle documents) {
    // Indexed once up front, so each summary needs one dictionary lookup instead of a scan over
    // the documents. It also means that a failing document raises before the first summary is
    // read.
    nb::object index = document_index(documents);
    nb::object empty = nb::borrow(evidence::detail::names().empty);
    Writer w;
    nb::object it = take(PyObject_GetIter(summaries.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object summary = nb::steal(raw);
        nb::object path = attr_or(summary, "environment_path", empty);
        // A path that is present but None or otherwise falsy is written as empty text; attr_or's
        // default alone would cover only a missing one.
        if (!truthy(path)) path = empty;
        nb::object tags = list_attr(summary, "tags");
        nb::object target_type = attr_or(summary, "target_type", empty);
        nb::object target_import_path = attr_or(summary, "target_import_path", empty);
        nb::object evaluator_shape = attr_or(summary, "evaluator_shape", empty);
        nb::object evaluator_ids = list_attr(summary, "evaluator_ids");
        nb::object input_summary = attr_or(summary, "input_summary", empty);
        nb::object description = description_of(index, path);

        // The writer is empty only before the first entry, since each entry starts with fixed
        // text. Entries are therefore separated by one line break, with none before the first.
        if (!w.empty()) w.ascii("\n");
        w.ascii("- path=`");
        put(w, path);
        w.ascii("`\n  tags=`");
        put_joined(w, tags, ", ");
        w.ascii("`\n  target_type=`");
        put(w, target_type);
        w.ascii("` target_import_path=`");
        put(w, target_import_path);
        w.ascii("`\n  evaluator_shape=`");
        put(w, evaluator_shape);
        w.ascii("` evaluators=`");
        put_joined(w, evaluator_ids, ", ");
        w.ascii("`\n  input_summary=`");
        put_capped(w, input_summary, 160);
        w.ascii("`");
        // The optional sixth line: without a description the entry ends after input_summary, so no
        // empty description appears.
        if (truthy(description)) {
            w.ascii("\n  description=`");
            put_capped(w, description, 200);
            w.ascii("`");
        }
    }
    // Must come before the empty check: an iterator that fails on its first step would otherwise
    // be reported as an empty pool.
    if (PyErr_Occurred()) throw nb::python_error();
    if (w.empty()) return nb::str("None");
    return w.finish();
}

namespace {

Registration reg(components::kOrderPromptSerializers + slot::kCandidatePool, [](nb::module_ &m) {
    def_function(m, "_serialize_candidate_environment_pool", &serialize_candidate_environment_pool,
                 nb::arg("summaries").none(), nb::arg("documents").none());
});

}  // namespace

}  // namespace kesmo::prompts
