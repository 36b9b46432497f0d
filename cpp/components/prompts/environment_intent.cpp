// How to read the batch's test environments: three fixed sentences, one entry per active environment summary
// (with the description of the environment document of the same path), then a few learning-env guidance
// items and replay/log notes from the simulator grounding.
#include "components/prompts/environment_intent.hpp"

#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using common::Writer;
using evidence::detail::getattr_or;
using evidence::detail::intern;
using evidence::detail::take;

constexpr Py_ssize_t kFieldCap = 220;
constexpr Py_ssize_t kMaxGuidanceItems = 6;
constexpr Py_ssize_t kMaxLogNotes = 4;

// `getattr(obj, name, default) or default`: a missing or empty field reads as its default.
nb::object field_or(nb::handle obj, const char *name, nb::handle dflt) {
    nb::object v = getattr_or(obj, intern(name), dflt);
    return truthy(v) ? v : nb::borrow(dflt);
}

// `map.get(key, default)` with the map's own `get` (a dict subclass may override it).
nb::object map_get_or(nb::handle map, const char *key, nb::handle dflt) {
    nb::object k = nb::borrow(intern(key));
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), k.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(dflt);
    }
    return take(PyObject_CallMethod(map.ptr(), "get", "OO", k.ptr(), dflt.ptr()));
}

// A value capped at the field cap; a value that is not text takes its plain text form first.
void put_capped_text(Writer &w, nb::handle value) {
    common::put_capped(w, text_form(value), kFieldCap);
}

// The guidance items or log notes under `key`: a list (or tuple) gives its first `limit` items; any other
// non-empty value counts as one item.
nb::list leading_items(nb::handle context, const char *key, Py_ssize_t limit) {
    nb::list out;
    if (!PyDict_Check(context.ptr())) return out;
    nb::object empty_list = take(PyList_New(0));
    nb::object value = map_get_or(context, key, empty_list);
    if (!truthy(value)) return out;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::object head = take(PySequence_GetSlice(value.ptr(), 0, limit));
        nb::object it = take(PyObject_GetIter(head.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) out.append(nb::steal(raw));
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        out.append(value);
    }
    return out;
}

void item_lines(Writer &w, const char *heading, const nb::list &items) {
    if (items.size() == 0) return;
    w.ascii("\n\n").ascii(heading);
    for (nb::handle item : items) {
        w.ascii("\n- ");
        put_capped_text(w, item);
    }
}

nb::object py_serialize_environment_intent(nb::handle simulator_grounding, nb::handle summaries,
                                           nb::handle documents) {
    return serialize_environment_intent(simulator_grounding, summaries, documents);
}

void add(nb::module_ &m) {
    using nb::arg;
    def_function(m, "_serialize_environment_intent", &py_serialize_environment_intent, nb::kw_only(),
                 arg("simulator_grounding").none(), arg("active_environment_summaries").none(),
                 arg("active_environment_documents").none());
}

Registration reg(components::kOrderPromptSerializers + slot::kEnvironmentIntent, &add);

}  // namespace

nb::str serialize_environment_intent(nb::handle simulator_grounding, nb::handle summaries,
                                     nb::handle documents) {
    nb::object empty_text = take(PyUnicode_FromString(""));
    nb::object empty_map = take(PyDict_New());
    nb::object empty_list = take(PyList_New(0));

    // The document index: environment path -> document contents; later documents replace earlier ones.
    nb::dict index;
    {
        nb::object it = take(PyObject_GetIter(documents.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object doc = nb::steal(raw);
            nb::object path = field_or(doc, "environment_path", empty_text);
            nb::object contents = field_or(doc, "contents", empty_map);
            if (truthy(path) && PyDict_Check(contents.ptr())) index[path] = contents;
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }

    nb::object context = empty_map;
    if (!simulator_grounding.is_none()) {
        nb::object artifact = getattr_or(simulator_grounding, intern("learning_env_context"), nb::none());
        if (!artifact.is_none()) context = field_or(artifact, "contents", empty_map);
    }
    nb::list guidance = leading_items(context, "learning_env_guidance", kMaxGuidanceItems);
    nb::list log_notes = leading_items(context, "log_notes", kMaxLogNotes);

    Writer w;
    w.str(common::fixed_text("a/environment_intent_preamble.txt"));
    if (summaries.is_none() || !truthy(summaries)) {
        w.ascii("\n- None");
    } else {
        nb::object it = take(PyObject_GetIter(summaries.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object summary = nb::steal(raw);
            nb::object path = field_or(summary, "environment_path", empty_text);
            nb::object tags = field_or(summary, "tags", empty_list);
            nb::object evaluators = field_or(summary, "evaluator_descriptions", empty_list);
            nb::object input_summary = getattr_or(summary, intern("input_summary"), empty_text);
            nb::object evaluator_shape = getattr_or(summary, intern("evaluator_shape"), empty_text);

            nb::object description = empty_text;
            PyObject *contents = PyDict_GetItemWithError(index.ptr(), path.ptr());
            if (!contents && PyErr_Occurred()) throw nb::python_error();
            if (contents) description = map_get_or(contents, "description", empty_text);
            // A null description reads as no description; other non-text values show their text form.
            if (description.is_none()) description = empty_text;

            w.ascii("\n- path=`");
            common::put(w, path);
            w.ascii("`\n  description=`");
            put_capped_text(w, description);
            w.ascii("`\n  tags=`");
            common::put_or(w, py_join(", ", tags), "(none)");
            w.ascii("`\n  representative_input=`");
            common::put_capped(w, input_summary, kFieldCap);
            w.ascii("`\n  evaluator_shape=`");
            common::put(w, evaluator_shape);
            w.ascii("` evaluators=`");
            common::put_or(w, py_join("; ", evaluators), "(none)");
            w.ascii("`");
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    item_lines(w, "Learning-env guidance:", guidance);
    item_lines(w, "Replay/log notes:", log_notes);
    return w.finish();
}

}  // namespace kesmo::prompts
