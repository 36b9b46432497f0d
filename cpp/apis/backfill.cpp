// Filling the batch targeting that an agent left empty or unexplained, from the batch itself and fixed texts.
// Both functions change the record they are given in place and return it; a non-empty list or a non-blank
// text that the agent wrote is never replaced.
#include "apis/apis.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

constexpr const char *kTargetedRationale =
    "This subset is the best coherent progress target for one turn based on the current batch evidence.";
constexpr const char *kDeferredRationale =
    "These environments are deferred so one turn is not forced to cover unrelated failures.";
constexpr const char *kProgressAccepted = "Accepted partial progress on the targeted subset.";
constexpr const char *kProgressRejected =
    "The proposed change did not make acceptable progress on the targeted subset.";

nb::list copy_list(nb::handle items) {
    PyObject *r = PySequence_List(items.ptr());
    if (!r) raise_python_error();
    return nb::steal<nb::list>(r);
}

// The batch paths, in batch order with duplicates, that `paths` does not name (compared stripped): a path is
// never both targeted and deferred.
nb::list batch_outside(const nb::list &batch, nb::handle paths) {
    nb::object taken = attr("_normalize_target_tokens")(paths);
    nb::list out;
    for (nb::handle path : batch)
        if (!contains(taken, path)) out.append(path);
    return out;
}

nb::object backfill_diagnosis_batch_targeting(nb::object data, nb::object diagnosis) {
    nb::object plan = diagnosis.attr("chosen_plan");
    if (plan.is_none()) return diagnosis;
    nb::list batch = copy_list(attr("_batch_environment_paths_from_runs")(data.attr("runs")));
    bool have_batch = nb::len(batch) > 0;

    if (!truthy(plan.attr("targeted_environment_paths")) && have_batch)
        plan.attr("targeted_environment_paths") = batch_outside(batch, plan.attr("deferred_environment_paths"));
    if (have_batch && !truthy(plan.attr("deferred_environment_paths")))
        plan.attr("deferred_environment_paths") = batch_outside(batch, plan.attr("targeted_environment_paths"));

    if (truthy(plan.attr("targeted_environment_paths")) && is_blank(plan.attr("target_selection_rationale")))
        plan.attr("target_selection_rationale") = nb::str(kTargetedRationale);
    if (truthy(plan.attr("deferred_environment_paths")) && is_blank(plan.attr("defer_rationale")))
        plan.attr("defer_rationale") = nb::str(kDeferredRationale);
    return diagnosis;
}

nb::object backfill_review_anchor_targeting(nb::object data, nb::object output) {
    nb::list targeted = copy_list(output.attr("targeted_environment_paths"));
    nb::list deferred = copy_list(output.attr("deferred_environment_paths"));
    nb::object plan = data.attr("chosen_plan");
    if (!plan.is_none() && nb::len(targeted) == 0)
        targeted = copy_list(plan.attr("targeted_environment_paths"));
    if (!plan.is_none() && nb::len(deferred) == 0)
        deferred = copy_list(plan.attr("deferred_environment_paths"));

    // The anchor review's batch is the runs before the change.
    if (nb::len(targeted) == 0 || nb::len(deferred) == 0) {
        nb::list batch = copy_list(attr("_batch_environment_paths_from_runs")(data.attr("runs_before")));
        if (nb::len(targeted) == 0) targeted = batch_outside(batch, deferred);
        if (nb::len(deferred) == 0) deferred = batch_outside(batch, targeted);
    }

    output.attr("targeted_environment_paths") = targeted;
    output.attr("deferred_environment_paths") = deferred;
    if (is_blank(output.attr("progress_assessment")))
        output.attr("progress_assessment") =
            nb::str(truthy(output.attr("passed")) ? kProgressAccepted : kProgressRejected);
    return output;
}

void add_backfills(nb::module_ &m) {
    def_function(m, "_backfill_diagnosis_batch_targeting", &backfill_diagnosis_batch_targeting,
                 nb::arg("data"), nb::arg("diagnosis"));
    def_function(m, "_backfill_review_anchor_targeting", &backfill_review_anchor_targeting, nb::arg("data"),
                 nb::arg("output"));
}

Registration backfill_reg(kOrderBackfill, &add_backfills);

}  // namespace
}  // namespace kesmo::apis
