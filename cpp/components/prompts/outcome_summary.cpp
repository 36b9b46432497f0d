// The before/after outcome summary of a set of environments, as "- key=`value`" lines. One serializer
// renders both the anchor and the regression summary (their records have the same fields); every field is
// read tolerantly, so an absent summary reads as all defaults.
#include <vector>

#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;
using evidence::detail::is_blank;
using evidence::detail::take;

namespace {

// One " | "-joined entry text of an environment outcome.
nb::str entry_text(nb::handle entry) {
    // Default for the scores, so a missing score reads as "None" and cannot be mistaken for a real
    // 0.
    nb::object none = nb::none();
    nb::object path = attr_or(entry, "environment_path", evidence::detail::names().empty);
    nb::object description = attr_or(entry, "environment_description", evidence::detail::names().empty);
    Writer w;
    w.ascii("path=`");
    put(w, path);
    w.ascii("`");
    // The description part is left out entirely when it is missing, blank or not text, so no empty
    // pair of backticks appears between the path and the scores.
    if (PyUnicode_Check(description.ptr()) && !is_blank(description)) {
        w.ascii(" | description=`");
        put_capped(w, description, 160);
        w.ascii("`");
    }
    for (const char *key : {"score_before", "score_after", "score_delta"}) {
        w.ascii(" | ").ascii(key).ascii("=`");
        put(w, attr_or(entry, key, none));
        w.ascii("`");
    }
    for (const char *key : {"failed_before", "failed_after"}) {
        w.ascii(" | ").ascii(key).ascii("=`");
        // Written with put, not put_bool, so the stored value keeps its own text: True stays True,
        // but a stored 1 would show as 1.
        put(w, attr_or(entry, key, Py_False));
        w.ascii("`");
    }
    return w.finish();
}

}  // namespace

nb::str serialize_anchor_outcome_summary(nb::handle summary) {
    // Entries are rendered before the main Writer starts. This lets the heading further down
    // depend on whether there are any, and the vector owns the strings until they are written.
    std::vector<nb::str> entries;
    nb::object it = take(PyObject_GetIter(list_attr(summary, "environment_summaries").ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) entries.push_back(entry_text(nb::steal(raw)));
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object none = nb::none();
    // Counts default to 0 while scores default to None. For a summary of None, the score lines
    // therefore show `None`, the count lines `0`, and the pattern line is empty.
    nb::object zero = take(PyLong_FromLong(0));
    Writer w;
    bool first = true;
    for (const char *key : {"aggregate_score_before", "aggregate_score_after", "aggregate_score_delta"}) {
        // Only the first line goes without a leading line break, so the result starts directly
        // with "- " and can follow a label.
        w.ascii(first ? "- " : "\n- ").ascii(key).ascii("=`");
        first = false;
        put(w, attr_or(summary, key, none));
        w.ascii("`");
    }
    for (const char *key : {"failure_count_before", "failure_count_after", "failure_count_delta"}) {
        w.ascii("\n- ").ascii(key).ascii("=`");
        put(w, attr_or(summary, key, zero));
        w.ascii("`");
    }
    w.ascii("\n- observed_pattern_summary=`");
    // text_attr turns None into empty text before the cap of 300 applies, so the line is present
    // even without a pattern.
    put_capped(w, text_attr(summary, "observed_pattern_summary"), 300);
    w.ascii("`");

    if (!entries.empty()) {
        w.ascii("\n- per-environment outcomes:");
        for (const nb::str &e : entries) w.ascii("\n  ").str(e);
    }
    nb::object changes = list_attr(summary, "evaluator_changes");
    nb::object cit = take(PyObject_GetIter(changes.ptr()));
    bool any = false;
    while (PyObject *raw = PyIter_Next(cit.ptr())) {
        nb::object change = nb::steal(raw);
        // The heading is written when the first change arrives, so an empty list leaves no heading
        // behind. With two changes it appears once, followed by two indented lines.
        if (!any) w.ascii("\n- evaluator_changes:");
        any = true;
        w.ascii("\n  - ");
        put_capped(w, change, 220);
    }
    // Separates the normal end of the iteration from an error raised in it, which would otherwise
    // yield a summary with changes missing.
    if (PyErr_Occurred()) throw nb::python_error();
    return w.finish();
}

namespace {

Registration reg(components::kOrderPromptSerializers + slot::kOutcomeSummary, [](nb::module_ &m) {
    def_function(m, "_serialize_anchor_outcome_summary", &serialize_anchor_outcome_summary,
                 nb::arg("summary").none());
});

}  // namespace

}  // namespace kesmo::prompts
