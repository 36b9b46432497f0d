// The editing agent's prompt. It answers in plain text, so there is no answer template: the task list (its
// last item depends on whether the workspace holds simulator sources), the workflow and constraints, two
// policy texts, then the approved diagnosis and plan and the context the agent needs to carry it out.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using namespace common;

nb::str build_explore_implementation_prompt(nb::handle data, nb::handle diagnosis,
                                            nb::handle structure_analysis, nb::handle failure_analysis) {
    nb::object plan = attr(diagnosis, "chosen_plan");
    nb::object plan_text = plan.is_none() ? nb::object(nb::str("None")) : nb::object(plan_json(plan));
    nb::object snapshot = attr(data, "code_snapshot");
    nb::handle guidance = call_snapshot_has_simulator_source(snapshot)
                              ? fixed_text("a/implementation_guidance_simulator_source.txt")
                              : fixed_text("a/implementation_guidance_grounding.txt");

    Writer w;
    w.ascii("\n").str(fixed_text("a/implementation_task_list.txt")).str(guidance);
    w.ascii("\n").str(fixed_text("a/implementation_workflow.txt")).ascii("\n\n");
    put(w, call_fixed_text(Name::ImplementationVerificationPrinciples));
    w.ascii("\n\n");
    put(w, call_fixed_text(Name::SkippedFileUncertaintyPolicy));
    // The capped diagnosis texts have no fallback: an empty one leaves its section empty.
    section(w, "Diagnosis summary:", capped(attr(diagnosis, "diagnosed_issue_summary")));
    section(w, "Chosen plan:", plan_text);
    section(w, "Anti-overfitting rationale:", capped(attr(diagnosis, "anti_overfitting_rationale")));
    section(w, "Grounded external notes from failure analysis:",
            call_serialize_grounded_external_notes(attr(failure_analysis, "grounded_external_notes")));
    section(w, "Grounded external notes from diagnosis:",
            call_serialize_grounded_external_notes(attr(diagnosis, "grounded_external_notes")));
    nb::object runs = attr(data, "runs");
    w.ascii("\n\n");
    put(w, call_serialize_batch_targeting_context(runs, plan));
    section(w, "Intended capability or user expectation:",
            capped(attr(diagnosis, "intended_capability_or_user_expectation")));
    section(w, "Grounding files:", call_fixed_text(Name::GroundingWorkspaceHint));
    section(w, "Detailed run artifacts:", call_run_artifact_hint());
    section(w, "Precomputed structure analysis:", call_serialize_structure_analysis(structure_analysis));
    section(w, "Existing memory context:", call_serialize_memory_context(attr(data, "memory_context")));
    w.ascii("\n\n");
    put(w, call_serialize_optimizer_scope(attr(data, "optimizer_scope")));
    section(w, "Run evidence:", call_serialize_runs(runs));
    w.ascii("\n");
    return finish_stripped(w);
}

void add(nb::module_ &m) {
    using nb::arg;
    def_function(m, "_build_explore_implementation_prompt", &build_explore_implementation_prompt,
                 arg("data").none(), arg("diagnosis").none(), arg("structure_analysis").none(),
                 arg("failure_analysis").none());
}

Registration reg(components::kOrderExplorePrompts + slot::kImplementationPrompt, &add);

}  // namespace

}  // namespace kesmo::prompts
