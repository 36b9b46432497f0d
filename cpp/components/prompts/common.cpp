/*
 * Builds prompt text from Python values: callers read attributes, append labelled sections and
 * values to a `Writer`, and end with `finish_stripped`. Truncation goes through the run-evidence
 * call helpers, so a rebound `_truncate_text` takes effect here too. Fixed texts are decoded once
 * and shared through a process-wide cache.
 */
#include "components/prompts/common.hpp"

#include <string>
#include <unordered_map>

#include "components/frame.hpp"
#include "core/json.hpp"
#include "core/py.hpp"
#include "core/texts.hpp"

namespace kesmo::prompts::common {

using evidence::detail::take;

// The handle is borrowed from the cache, so callers must not release it. If loading or decoding
// throws, nothing is cached and the next call tries again.
nb::handle fixed_text(std::string_view path) {
    // Filled under the interpreter lock; the strs are never freed (no static Python objects at exit).
    static auto *cache = new std::unordered_map<std::string, PyObject *>();
    std::string key(path);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    PyObject *s = kesmo::from_utf8(kesmo::texts::get("prompts/texts/" + key)).release().ptr();
    cache->emplace(std::move(key), s);
    return s;
}

// Any false value, such as None or an empty tuple, becomes a new empty list; a true value is
// returned as it is, without conversion to a list.
nb::object list_attr(nb::handle obj, const char *name) {
    nb::object v = attr_or(obj, name, Py_None);
    if (!truthy(v)) return take(PyList_New(0));
    return v;
}

// Only a missing attribute or None becomes ""; other false values, such as 0, are kept.
nb::object text_attr(nb::handle obj, const char *name) {
    nb::object v = attr_or(obj, name, evidence::detail::names().empty);
    if (v.is_none()) return nb::borrow(evidence::detail::names().empty);
    return v;
}

void put(Writer &w, nb::handle value) {
    w.str(kesmo::text_form(value));
}

nb::object capped(nb::handle value) {
    return evidence::detail::call_truncate_text(value);
}

// The exact type check sends instances of str subclasses through the call below, as it does
// non-str values.
void put_capped(Writer &w, nb::handle value, Py_ssize_t cap) {
    // A str is cut straight into the prompt while `_truncate_text` is the module's own.
    if (PyUnicode_CheckExact(value.ptr()) && !components::substituted(Name::TruncateText).is_valid()) {
        w.capped(value, cap);
        return;
    }
    put(w, evidence::detail::call_truncate_text(value, cap));
}

// The fallback is chosen after truncation, on the truth of the shortened result.
void put_capped_or_none(Writer &w, nb::handle value) {
    put_or(w, capped(value), "None");
}

void put_bool(Writer &w, nb::handle value) {
    w.ascii(truthy(value) ? "True" : "False");
}

void put_joined(Writer &w, nb::handle items, const char *sep) {
    w.str(kesmo::py_join(sep, items));
}

// Tests truth rather than None, so a value of 0 or "" is also replaced by the fallback.
void put_or(Writer &w, nb::handle value, std::string_view fallback) {
    if (truthy(value))
        put(w, value);
    else
        w.ascii(fallback);
}

void section(Writer &w, std::string_view label, nb::handle value) {
    section(w, label);
    put(w, value);
}

void workspace_summary(Writer &w, nb::handle data) {
    nb::object summary = attr(attr(data, "code_snapshot"), "summary");
    w.ascii("\n\n").str(fixed_text("a/workspace_summary.txt"));
    w.ascii("\n- captured_file_count: ");
    put(w, attr(summary, "captured_file_count"));
    w.ascii("\n- skipped_file_count: ");
    put(w, attr(summary, "skipped_file_count"));
    w.ascii("\n- captured_total_bytes: ");
    put(w, attr(summary, "captured_total_bytes"));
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

// Unlike `dump_json`, this calls `model_dump` without a mode, so the JSON writer receives the
// values in their Python form.
nb::str plan_json(nb::handle plan) {
    return json_text(take(PyObject_CallMethodNoArgs(plan.ptr(), nb::str("model_dump").ptr())));
}

// Stripping the whole text also removes the two line breaks that `section` writes when it opens
// the prompt.
nb::str finish_stripped(Writer &w) {
    nb::str s = w.finish();
    return kesmo::py_strip(s);
}

}  // namespace kesmo::prompts::common
