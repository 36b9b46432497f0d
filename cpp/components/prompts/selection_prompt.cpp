// The regression selector's prompt: the selection instructions with the answer template and the cap on
// selections, the workspace pointers, the approved candidate's context, the anchor batch's targeting, scope,
// memory, tags, paths and outcome, and the pool of candidate environments.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;

namespace {

nb::str build_regression_target_selection_prompt(nb::handle data) {
    Writer w;
    // The limit follows this text directly and the next literal completes the phrase: a
    // max_targets of 3 gives "3 selections". The text file therefore has to end just before the
    // number.
    w.ascii("\n").str(fixed_text("b/selection_instructions.txt"));
    put(w, data.attr("max_targets"));
    w.ascii(" selections\n\nGrounding files:\n");
    put(w, call_fixed_text(Name::GroundingWorkspaceHint));
    w.ascii("\n\nDetailed run artifacts:\n");
    put(w, call_run_artifact_hint(true));
    // The same three parts as serialize_approved_plan, written out here under a common heading.
    // The diagnosis summary is read before the plan, so it is also the first to fail.
    w.ascii("\n\nApproved candidate context:\nDiagnosis summary:\n");
    put_capped_or_none(w, data.attr("diagnosis_summary"));
    w.ascii("\n\nChosen plan:\n");
    // Held in a variable because it is used twice: as JSON below and for the batch targeting
    // context, which receives None when there is no plan.
    nb::object plan = data.attr("chosen_plan");
    if (plan.is_none())
        w.ascii("None");
    else
        w.str(common::plan_json(plan));
    w.ascii("\n\nAnti-overfitting rationale:\n");
    put_capped_or_none(w, data.attr("anti_overfitting_rationale"));
    w.ascii("\n\n");
    put(w, call_serialize_batch_targeting_context(data.attr("batch_runs_before"), plan));
    w.ascii("\n\n");
    put(w, call_serialize_optimizer_scope(data.attr("optimizer_scope")));
    w.ascii("\n\nExisting memory context:\n");
    put(w, call_serialize_memory_context(data.attr("memory_context")));
    w.ascii("\n\nAnchor batch tags:\n");
    // The tags are joined in a writer of their own, so that put_or gets the finished text together
    // with its fallback "(none)". The paths below are handled the same way.
    Writer tags;
    put_joined(tags, data.attr("batch_tags"), ", ");
    put_or(w, tags.finish(), "(none)");
    w.ascii("\n\nAnchor batch paths:\n");
    Writer paths;
    put_joined(paths, data.attr("batch_environment_paths"), ", ");
    put_or(w, paths.finish(), "(none)");
    w.ascii("\n\nAnchor outcome summary:\n");
    w.str(serialize_anchor_outcome_summary(data.attr("anchor_outcome_summary")));
    w.ascii("\n\nCandidate environment pool:\n");
    // The summaries decide which environments are listed. The documents add only descriptions, so
    // a document whose path matches no summary does not appear.
    w.str(serialize_candidate_environment_pool(data.attr("candidate_environment_summaries"),
                                               data.attr("candidate_environment_documents")));
    w.ascii("\n");
    return finish_stripped(w);
}

Registration reg(components::kOrderOtherPrompts + slot::kSelection, [](nb::module_ &m) {
    def_function(m, "_build_regression_target_selection_prompt", &build_regression_target_selection_prompt,
                 nb::arg("data").none());
});

}  // namespace

}  // namespace kesmo::prompts
