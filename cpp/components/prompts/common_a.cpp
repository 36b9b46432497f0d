/*
 * Offers a smaller set of prompt helpers whose fixed texts all come from the `a` folder. A builder
 * appends sections and values to a `Writer`, then calls `finish_stripped` for the final str. The
 * text cache is separate from the one in `common`, and truncation calls the C++ function directly.
 */
#include "components/prompts/common_a.hpp"

#include <string>
#include <unordered_map>

#include "components/frame.hpp"
#include "core/json.hpp"
#include "core/texts.hpp"

namespace kesmo::prompts::common_a {

using evidence::detail::take;

// Takes the bare name, without folder or extension: "workspace_summary" loads
// "prompts/texts/a/workspace_summary.txt". The cache keeps the reference, so the returned handle
// is borrowed.
nb::handle fixed_text(const char *name) {
    // Filled under the interpreter lock; the strs are never freed (no static Python objects at exit).
    static auto *cache = new std::unordered_map<std::string, PyObject *>();
    auto it = cache->find(name);
    if (it != cache->end()) return it->second;
    std::string_view text = kesmo::texts::get(std::string("prompts/texts/a/") + name + ".txt");
    PyObject *s = kesmo::from_utf8(text).release().ptr();
    cache->emplace(name, s);
    return s;
}

nb::object attr(nb::handle obj, const char *name) {
    return take(PyObject_GetAttrString(obj.ptr(), name));
}

// Instances of str subclasses pass this check too, so they are written without a call to `str()`.
void put(Writer &w, nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        w.str(value);
    else
        w.str(kesmo::py_str(value));
}

void section(Writer &w, std::string_view label, nb::handle value) {
    w.ascii("\n\n").ascii(label).ascii("\n");
    put(w, value);
}

void workspace_summary(Writer &w, nb::handle data) {
    nb::object summary = attr(attr(data, "code_snapshot"), "summary");
    w.ascii("\n\n").str(fixed_text("workspace_summary"));
    w.ascii("\n- captured_file_count: ");
    put(w, attr(summary, "captured_file_count"));
    w.ascii("\n- skipped_file_count: ");
    put(w, attr(summary, "skipped_file_count"));
    w.ascii("\n- captured_total_bytes: ");
    put(w, attr(summary, "captured_total_bytes"));
}

// The cap is passed explicitly as 4000 characters, and no check for a substituted `_truncate_text`
// is made here.
nb::object capped(nb::handle value) {
    return evidence::truncate_text(value, components::kMaxPromptFieldChars);
}

nb::str plan_json(nb::handle plan) {
    nb::object dumped = take(PyObject_CallMethodNoArgs(plan.ptr(), nb::str("model_dump").ptr()));
    std::string text = json::dumps(dumped, 2);
    return kesmo::from_utf8(text);
}

nb::str finish_stripped(Writer &w) {
    nb::str s = w.finish();
    return kesmo::py_strip(s);
}

}  // namespace kesmo::prompts::common_a
