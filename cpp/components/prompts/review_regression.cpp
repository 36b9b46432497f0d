// The regression reviewer's prompt: instructions, eight policy texts, the constraints with the answer
// template, the workspace hints, the review context (the anchor review's decision, structure analysis and
// memory proposals, the selection as JSON, both outcome summaries), then the four run lists. Values are
// computed in the order in which they appear.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/environment_intent.hpp"
#include "components/prompts/plan_serializers.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;

namespace {

// Takes a single record. The structure analysis, a separate argument for the anchor prompt, is
// read from the anchor review inside that record.
nb::str build_review_regression_prompt(nb::handle data) {
    Writer w;
    w.ascii("\n").str(fixed_text("b/review_regression_instructions.txt")).ascii("\n\n");
    put(w, call_fixed_text(Name::EnvironmentInterpretationPolicy));
    // ShortcutAndRebrandingPolicy is the one policy that the anchor prompt does not include. The
    // order of this list is the order in the prompt.
    for (Name policy : {Name::ProductBoundaryPolicy, Name::CapabilityAuthenticityPolicy,
                        Name::ShortcutAndRebrandingPolicy, Name::MemoryConsumptionPolicy,
                        Name::MemoryWritingPolicy, Name::SkippedFileUncertaintyPolicy,
                        Name::SourcePriorityPolicy}) {
        w.ascii("\n\n");
        put(w, call_fixed_text(policy));
    }

    // The workspace hint follows this text after one line break and without a section call, so a
    // heading for it can come only from the text file.
    w.ascii("\n\n").str(fixed_text("b/review_regression_constraints.txt")).ascii("\n");
    put(w, call_fixed_text(Name::GroundingWorkspaceHint));
    section(w, "Detailed run artifacts:");
    put(w, call_run_artifact_hint(true));
    // Works the same way: the change summary follows directly, so this text has to introduce it.
    w.ascii("\n").str(fixed_text("b/review_regression_artifacts.txt")).ascii("\n");
    put(w, capped(data.attr("change_summary")));
    section(w, "Approved explore plan:");
    w.str(serialize_approved_plan(data));
    // The approved plan block has already written the diagnosis summary and the rationale from the
    // same two attributes. Both appear again here under headings of their own, so a change to how
    // they are shown has to be made in both places.
    section(w, "Diagnosis summary:");
    put_capped_or_none(w, data.attr("diagnosis_summary"));
    section(w, "Anti-overfitting rationale:");
    put_capped_or_none(w, data.attr("anti_overfitting_rationale"));

    // Must be a real record: the summaries and documents are read from it, and None has neither
    // attribute, so a missing grounding raises here.
    nb::object grounding = data.attr("simulator_grounding");
    section(w, "Environment intent:");
    w.str(serialize_environment_intent(grounding, grounding.attr("active_environment_summaries"),
                                       grounding.attr("active_environment_documents")));
    section(w, "Existing memory context:");
    put(w, call_serialize_memory_context(data.attr("memory_context")));
    w.ascii("\n\n");
    put(w, call_serialize_optimizer_scope(data.attr("optimizer_scope")));

    // The summary serializer accepts None and would write the text None, but the structure
    // analysis is read from the same object right after, so this prompt needs an actual review.
    nb::object anchor_review = data.attr("anchor_review");
    section(w, "Anchor review summary:");
    w.str(serialize_regression_review_summary(anchor_review));
    section(w, "Precomputed structure analysis:");
    put(w, call_serialize_structure_analysis(anchor_review.attr("structure_analysis")));
    section(w, "Precomputed failure analysis:");
    put(w, call_serialize_failure_analysis(data.attr("failure_analysis")));
    section(w, "Provisional anchor memory proposals:");
    w.str(serialize_memory_proposals(data.attr("anchor_memory_update_proposals")));
    section(w, "Regression selection summary:");
    // The selection has no serializer of its own in this prompt; the whole record is dumped as
    // JSON, so a field added to it can show up here without a change to this code.
    w.str(json_text(dump_json(data.attr("regression_selection"))));
    section(w, "Anchor outcome summary:");
    // The anchor and regression outcomes share one serializer, so they have the same layout and
    // can be compared line by line; only the headings tell them apart.
    w.str(serialize_anchor_outcome_summary(data.attr("anchor_outcome_summary")));
    section(w, "Regression outcome summary:");
    w.str(serialize_anchor_outcome_summary(data.attr("regression_outcome_summary")));

    section(w, "Anchor runs before:");
    // Anchor runs come before regression runs, and before comes ahead of after within each pair.
    // The headings are the only labels, so each must stay with its attribute.
    put(w, call_serialize_runs(data.attr("anchor_runs_before")));
    section(w, "Anchor runs after:");
    put(w, call_serialize_runs(data.attr("anchor_runs_after")));
    section(w, "Regression runs before:");
    put(w, call_serialize_runs(data.attr("regression_runs_before")));
    section(w, "Regression runs after:");
    put(w, call_serialize_runs(data.attr("regression_runs_after")));
    w.ascii("\n");
    return finish_stripped(w);
}

Registration reg(components::kOrderOtherPrompts + slot::kReviewRegression, [](nb::module_ &m) {
    def_function(m, "_build_review_regression_prompt", &build_review_regression_prompt,
                 nb::arg("data").none());
});

}  // namespace

}  // namespace kesmo::prompts
