/*
 * Reads attributes tolerantly and writes values into a caller's Writer as Python would format
 * them. attr_or does the attribute reads, and list_attr and text_attr add their own rules for None
 * on top of it. The put functions append to the Writer in call order, so the caller decides the
 * layout. Failed Python calls leave as nb::python_error. The only state kept between calls is the
 * text cache.
 */
#include "components/prompts/common_b.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/py.hpp"
#include "core/texts.hpp"

namespace kesmo::prompts::b {

using evidence::detail::take;

nb::handle text(std::string_view name) {
    // A handful of texts, each decoded on first use and then kept for the process (never freed: see the
    // note on static objects in the design). Names are literals of the callers.
    static std::vector<std::pair<std::string_view, PyObject *>> cache;
    for (const auto &[n, s] : cache)
        if (n == name) return s;
    PyObject *s = from_utf8(texts::get("prompts/texts/b/" + std::string(name))).release().ptr();
    // The cache stores the view, not a copy of the characters, so `name` must outlive the
    // process's use of the cache, as a string literal does. The release() above hands the
    // reference to this entry.
    cache.emplace_back(name, s);
    return s;
}

nb::object attr_or(nb::handle obj, const char *name, nb::handle dflt) {
    nb::object key = take(PyUnicode_InternFromString(name));
    return evidence::detail::getattr_or(obj, key.ptr(), dflt);
}

// Each falsy value, such as None, an empty tuple or 0, becomes a new empty list. A truthy value
// comes back unchanged and unchecked, so a non-iterable one fails only when the caller iterates
// it.
nb::object list_attr(nb::handle obj, const char *name) {
    nb::object v = attr_or(obj, name, Py_None);
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return take(PyList_New(0));
    return v;
}

nb::object text_attr(nb::handle obj, const char *name) {
    nb::object v = attr_or(obj, name, evidence::detail::names().empty);
    if (v.is_none()) return nb::borrow(evidence::detail::names().empty);
    return v;
}

void put_capped(Writer &w, nb::handle value, Py_ssize_t cap) {
    // Only an exact str takes the direct path; str subclasses and other types go through
    // truncate_text first.
    if (PyUnicode_CheckExact(value.ptr())) {
        w.capped(value, cap);
        return;
    }
    put(w, evidence::truncate_text(value, cap));
}

void put_bool(Writer &w, nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    w.ascii(truth ? "True" : "False");
}

void put_joined(Writer &w, nb::handle items, const char *sep) {
    nb::object s = take(PyUnicode_FromString(sep));
    w.str(take(PyUnicode_Join(s.ptr(), items.ptr())));
}

void put_or(Writer &w, nb::handle value, std::string_view fallback) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth)
        put(w, value);
    else
        w.ascii(fallback);
}

nb::str json_text(nb::handle value) {
    std::string out = json::dumps(value, 2);  // pure ASCII
    PyObject *s = PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::object dump_json(nb::handle record) {
    return record.attr("model_dump")(nb::arg("mode") = "json");
}

}  // namespace kesmo::prompts::b
