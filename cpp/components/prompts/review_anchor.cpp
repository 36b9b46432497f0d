// The anchor reviewer's prompt: instructions, seven policy texts, the constraints with the answer template
// and the edited snapshot's counts, the review context, then the before and after runs. Values are
// computed in the order in which they appear, so the first failing one decides which error surfaces.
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

// Everything goes through one Writer from top to bottom. Attributes are read with attr(), which
// raises when one is missing, so the record must carry every field named here; there are no
// defaults as in the pool serializer.
nb::str build_review_anchor_prompt(nb::handle data, nb::handle structure_analysis) {
    Writer w;
    w.ascii("\n").str(fixed_text("b/review_anchor_instructions.txt")).ascii("\n\n");
    put(w, call_fixed_text(Name::EnvironmentInterpretationPolicy));
    // Each of these brings its own blank line in front. The first policy stands outside the loop
    // because the instructions already end with one.
    for (Name policy : {Name::ProductBoundaryPolicy, Name::CapabilityAuthenticityPolicy,
                        Name::MemoryConsumptionPolicy, Name::MemoryWritingPolicy,
                        Name::SkippedFileUncertaintyPolicy, Name::SourcePriorityPolicy}) {
        w.ascii("\n\n");
        put(w, call_fixed_text(policy));
    }

    // The first count is written directly after this text with nothing between them, so the text
    // has to end with that count's label. The other two labels are literals below.
    w.ascii("\n\n").str(fixed_text("b/review_anchor_constraints.txt"));
    nb::object counts = data.attr("new_code_snapshot").attr("summary");
    put(w, counts.attr("captured_file_count"));
    w.ascii("\n- skipped_file_count: ");
    put(w, counts.attr("skipped_file_count"));
    w.ascii("\n- captured_total_bytes: ");
    put(w, counts.attr("captured_total_bytes"));

    section(w, "Editing agent change summary:");
    put(w, capped(data.attr("change_summary")));
    section(w, "Approved explore plan:");
    // Takes the whole record, because it reads the diagnosis summary, the plan and the rationale
    // itself and writes a heading for each.
    w.str(serialize_approved_plan(data));
    w.ascii("\n\n");
    // Placed after a bare blank line, without a section heading; the optimizer scope further down
    // is handled the same way.
    put(w, call_serialize_batch_targeting_context(data.attr("runs_before"), data.attr("chosen_plan")));
    section(w, "Environment intent:");
    // The environment summaries and documents come from the record itself here, whereas the
    // regression prompt takes them from the simulator grounding.
    w.str(serialize_environment_intent(data.attr("simulator_grounding"),
                                       data.attr("active_environment_summaries"),
                                       data.attr("active_environment_documents")));
    section(w, "Grounding files:");
    put(w, call_fixed_text(Name::GroundingWorkspaceHint));
    section(w, "Detailed run artifacts:");
    put(w, call_run_artifact_hint(true));
    section(w, "Precomputed structure analysis:");
    put(w, call_serialize_structure_analysis(structure_analysis));
    section(w, "Precomputed failure analysis:");
    put(w, call_serialize_failure_analysis(data.attr("failure_analysis")));
    section(w, "Existing memory context:");
    put(w, call_serialize_memory_context(data.attr("memory_context")));
    w.ascii("\n\n");
    put(w, call_serialize_optimizer_scope(data.attr("optimizer_scope")));
    w.ascii("\n\n").str(fixed_text("b/review_anchor_code_diff.txt")).ascii("\n");
    // Its counts are worked out from the snapshot's file list, independently of the summary counts
    // written near the top of the prompt.
    w.str(serialize_code_diff_summary(data));
    section(w, "Runs before:");
    // The same earlier runs have already fed the batch targeting context above; here they are
    // written out as a list.
    put(w, call_serialize_runs(data.attr("runs_before")));
    section(w, "Runs after:");
    put(w, call_serialize_runs(data.attr("runs_after")));
    w.ascii("\n");
    return finish_stripped(w);
}

Registration reg(components::kOrderOtherPrompts + slot::kReviewAnchor, [](nb::module_ &m) {
    def_function(m, "_build_review_anchor_prompt", &build_review_anchor_prompt, nb::arg("data").none(),
                 nb::arg("structure_analysis").none());
});

}  // namespace

}  // namespace kesmo::prompts
