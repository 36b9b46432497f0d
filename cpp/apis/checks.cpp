// The semantic checks of a parsed structure analysis and of the explore planner's diagnosis, and the two
// helpers that turn environment paths into the lists and sets every targeting comparison uses. Each check
// returns "" or the text of its first failing rule, in a fixed order, and writes nothing.
#include <initializer_list>

#include "apis/apis.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

// A text field: an absent or empty value is "", anything else its text form.
nb::str field_text(nb::handle record, const char *name) {
    // The None default sends a missing attribute down the same falsy branch as an empty value, so
    // a caller needs one length test for both cases.
    nb::object value = getattr_or(record, name, nb::none());
    if (!truthy(value)) return nb::str("");
    return text_form(value);
}

// An empty list gives false, so callers treat a list of nothing but blank entries exactly like one
// that was never filled.
bool any_non_blank(const nb::list &items) {
    for (nb::handle item : items)
        if (!is_blank(item)) return true;
    return false;
}

// Exact membership of a text among fixed words (no stripping, letter case kept).
bool is_one_of(nb::handle value, std::initializer_list<const char *> words) {
    // The type test comes first, so None or a number is refused outright instead of being compared
    // with the words.
    if (!is_str(value)) return false;
    for (const char *word : words)
        if (equals(value, word)) return true;
    return false;
}

// ---- the two path helpers -------------------------------------------------------------------------------

nb::object normalize_target_tokens(nb::object items) {
    PyObject *set = PySet_New(nullptr);
    if (!set) raise_python_error();
    // From here `result` owns the set, so an error raised in the loop frees it; `set` stays usable
    // as a plain pointer to the same object.
    nb::object result = nb::steal(set);
    for (nb::handle item : items) {
        nb::str token = stripped(item);
        // Blank entries are dropped, so ["", " a ", "a"] gives {"a"}, and a length of 0 means that
        // no path was named at all.
        if (py_len(token) == 0) continue;
        if (PySet_Add(set, token.ptr()) < 0) raise_python_error();
    }
    return result;
}

// Keeps run order and duplicates: runs naming " a ", "b" and "a" give ["a", "b", "a"]. Callers
// that need a set pass the list through `_normalize_target_tokens`. Runs that are not dicts, or
// that name no usable path, are skipped without an error.
nb::list batch_environment_paths_from_runs(nb::object runs) {
    nb::list paths;
    nb::str key("learning_environment_path");
    for (nb::handle run : runs) {
        if (!PyDict_Check(run.ptr())) continue;
        PyObject *value = PyDict_GetItemWithError(run.ptr(), key.ptr());  // borrowed
        if (!value) {
            // A null result means either that the key is absent or that the lookup itself raised;
            // only the pending error tells them apart, and it must not be left set while the loop
            // goes on.
            if (PyErr_Occurred()) raise_python_error();
            continue;
        }
        nb::handle v(value);
        // Tested before stripping, so that None is skipped and not turned into a text that would
        // look like a path.
        if (!truthy(v)) continue;
        nb::str path = stripped(v);
        if (py_len(path) == 0) continue;
        paths.append(path);
    }
    return paths;
}

// ---- structure analysis ---------------------------------------------------------------------------------

nb::str structure_analysis_semantic_error(nb::object analysis) {
    // All five fields are read before the first rule is tested, so an error raised while reading a
    // later field wins over the text for a missing summary.
    nb::str summary = stripped(field_text(analysis, "summary"));
    nb::str runtime_path = stripped(field_text(analysis, "active_runtime_path"));
    nb::list basis = list_of_attr(analysis, "active_path_basis");
    nb::list in_path = list_of_attr(analysis, "in_path_files_or_areas");
    nb::list core_paths = list_of_attr(analysis, "agent_core_paths");

    if (py_len(summary) == 0) return nb::str("structure analysis is missing summary");
    if (py_len(runtime_path) == 0) return nb::str("structure analysis is missing active_runtime_path");
    if (!any_non_blank(basis)) return nb::str("structure analysis is missing active_path_basis");
    // One non-blank entry in either list is enough; the rule fails only when both have none.
    if (!any_non_blank(in_path) && !any_non_blank(core_paths))
        return nb::str("structure analysis must identify at least one concrete path-bearing area");

    // The summary, the runtime path and the non-blank basis entries (lower-cased, not stripped), always
    // joined with single spaces: the phrase search sees across the joins.
    nb::list basis_pieces;
    for (nb::handle entry : basis)
        if (!is_blank(entry)) basis_pieces.append(py_lower(text_form(entry)));
    nb::list pieces;
    pieces.append(py_lower(summary));
    pieces.append(py_lower(runtime_path));
    pieces.append(py_join(" ", basis_pieces));
    nb::str inspection = py_join(" ", pieces);
    // The phrases must stay in lower case, because the searched text was lowered above. A runtime
    // path "runs in Sandbox" followed by the basis entry "Rejected by host" gives "runs in sandbox
    // rejected by host", which matches the first phrase.
    for (const char *phrase : {"sandbox rejected", "unable to inspect", "could not be read"})
        if (contains(inspection, nb::str(phrase)))
            return nb::str(
                "structure analysis claims local inspection failed despite grounded local artifacts being "
                "available");
    return nb::str("");
}

// ---- diagnosis ------------------------------------------------------------------------------------------

nb::str diagnosis_semantic_error(nb::object data, nb::object diagnosis) {
    nb::object plan = diagnosis.attr("chosen_plan");
    if (plan.is_none()) {
        // Without a plan the issue summary serves as the rationale, and none of the plan rules
        // below apply. `explore` later returns that summary as the reason for its "no_change"
        // outcome.
        if (!is_blank(diagnosis.attr("diagnosed_issue_summary"))) return nb::str("");
        return nb::str("diagnosis must include a chosen plan or explicit no-plan rationale");
    }
    if (!is_one_of(diagnosis.attr("capability_authenticity"),
                   {"authentic_improvement", "parallel_subsystem", "unclear"}))
        return nb::str("diagnosis must include capability_authenticity");
    if (is_blank(diagnosis.attr("authenticity_rationale")))
        return nb::str("diagnosis is missing authenticity_rationale");
    if (is_blank(plan.attr("plan_summary"))) return nb::str("chosen plan is missing plan_summary");

    // All three lists go through the same normalizer, so the comparisons below work on stripped
    // texts without duplicates, and spacing in the agent's answer cannot cause a mismatch.
    nb::object normalize = attr("_normalize_target_tokens");
    nb::object batch = normalize(attr("_batch_environment_paths_from_runs")(data.attr("runs")));
    nb::object targeted_written = plan.attr("targeted_environment_paths");
    nb::object deferred_written = plan.attr("deferred_environment_paths");
    nb::object targeted = normalize(targeted_written);
    nb::object deferred = normalize(deferred_written);
    // With an empty batch the plan may leave both lists empty, but a path it does name still fails
    // the membership rules below, since nothing is in the batch.
    bool batch_empty = nb::len(batch) == 0;

    if (!batch_empty && nb::len(targeted) == 0 && nb::len(deferred) == 0)
        return nb::str("chosen plan must classify batch environments into targeted or deferred paths");
    // Overlap is tested before membership, so a path that stands in both lists and is also foreign
    // to the batch gets the overlap text.
    for (nb::handle path : targeted)
        if (contains(deferred, path))
            return nb::str("chosen plan cannot mark the same environment as both targeted and deferred");
    for (nb::handle path : targeted)
        if (!contains(batch, path))
            return nb::str("chosen plan targeted_environment_paths must come from the current batch");
    for (nb::handle path : deferred)
        if (!contains(batch, path))
            return nb::str("chosen plan deferred_environment_paths must come from the current batch");
    // Catches a plan that defers the whole batch. With batch {a, b} and deferred {a, b}, the
    // back-fill finds nothing left to target, the "must classify" rule passes because two paths
    // are deferred, and the plan stops here.
    if (!batch_empty && nb::len(targeted) == 0)
        return nb::str("chosen plan must target at least one current batch environment");
    // This rule and the next look at the lists as written, not at the normalized sets: a deferred
    // list of [" "] normalizes to nothing but still needs its rationale.
    if (truthy(deferred_written) && is_blank(plan.attr("defer_rationale")))
        return nb::str("chosen plan deferred environments but is missing defer_rationale");
    if (truthy(targeted_written) && is_blank(plan.attr("target_selection_rationale")))
        return nb::str("chosen plan targeted environments but is missing target_selection_rationale");

    if (truthy(plan.attr("requires_simulator_updates")) && is_blank(plan.attr("simulator_update_rationale")))
        return nb::str("chosen plan requires simulator updates but is missing simulator_update_rationale");
    // The kind is validated even when the plan requires no simulator update; such a plan has to
    // say "none" or another listed word, and None or an empty text fails.
    nb::object kind = plan.attr("simulator_contract_change_kind");
    if (!is_one_of(kind, {"none", "internal_only", "additive_interface"}))
        return nb::str("chosen plan has invalid simulator_contract_change_kind");
    if (is_one_of(kind, {"additive_interface"}) &&
        is_blank(plan.attr("simulator_backward_compatibility_notes")))
        return nb::str("additive simulator interface changes must describe backward compatibility notes");
    return nb::str("");
}

// `explore` and the back-fills reach these functions through `attr` by the names given here, so a
// renamed entry breaks those callers at call time, not at build time.
void add_checks(nb::module_ &m) {
    def_function(m, "_normalize_target_tokens", &normalize_target_tokens, nb::arg("items"));
    def_function(m, "_structure_analysis_semantic_error", &structure_analysis_semantic_error,
                 nb::arg("structure_analysis").none());
    def_function(m, "_diagnosis_semantic_error", &diagnosis_semantic_error, nb::arg("data"),
                 nb::arg("diagnosis"));
    def_function(m, "_batch_environment_paths_from_runs", &batch_environment_paths_from_runs,
                 nb::arg("runs"));
}

Registration checks_reg(kOrderChecks, &add_checks);

}  // namespace
}  // namespace kesmo::apis
