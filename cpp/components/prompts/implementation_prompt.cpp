// The editing agent's prompt. It answers in plain text, so there is no answer template: the task list (its
// last item depends on whether the workspace holds simulator sources), the workflow and constraints, two
// policy texts, then the approved diagnosis and plan and the context the agent needs to carry it out.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using namespace common;

nb::str build_explore_implementation_prompt(nb::handle data, nb::handle diagnosis,
                                            nb::handle structure_analysis, nb::handle failure_analysis) {
    using namespace evidence;
    nb::object plan = attr(diagnosis, "chosen_plan");
    nb::object plan_text = plan.is_none() ? nb::object(nb::str("None")) : nb::object(plan_json(plan));
    nb::object snapshot = attr(data, "code_snapshot");
    nb::handle guidance = snapshot_has_simulator_source(snapshot)
                              ? fixed_text("a/implementation_guidance_simulator_source.txt")
                              : fixed_text("a/implementation_guidance_grounding.txt");

    Writer w;
    w.ascii("\n").str(fixed_text("a/implementation_task_list.txt")).str(guidance);
    w.ascii("\n").str(fixed_text("a/implementation_workflow.txt")).ascii("\n\n");
    w.str(policy_text(implementation_verification_principles()));
    w.ascii("\n\n").str(policy_text(skipped_file_uncertainty_policy()));
    // The capped diagnosis texts have no fallback: an empty one leaves its section empty.
    section(w, "Diagnosis summary:", capped(attr(diagnosis, "diagnosed_issue_summary")));
    section(w, "Chosen plan:", plan_text);
    section(w, "Anti-overfitting rationale:", capped(attr(diagnosis, "anti_overfitting_rationale")));
    section(w, "Grounded external notes from failure analysis:",
            serialize_grounded_external_notes(attr(failure_analysis, "grounded_external_notes")));
    section(w, "Grounded external notes from diagnosis:",
            serialize_grounded_external_notes(attr(diagnosis, "grounded_external_notes")));
    nb::object runs = attr(data, "runs");
    w.ascii("\n\n").str(serialize_batch_targeting_context(runs, plan));
    section(w, "Intended capability or user expectation:",
            capped(attr(diagnosis, "intended_capability_or_user_expectation")));
    section(w, "Grounding files:", policy_text(grounding_workspace_hint()));
    section(w, "Detailed run artifacts:", policy_text(run_artifact_hint(false)));
    section(w, "Precomputed structure analysis:", serialize_structure_analysis(structure_analysis));
    section(w, "Existing memory context:", serialize_memory_context(attr(data, "memory_context")));
    w.ascii("\n\n").str(serialize_optimizer_scope(attr(data, "optimizer_scope")));
    section(w, "Run evidence:", serialize_runs(runs));
    w.ascii("\n");
    return finish_stripped(w);
}

void add(nb::module_ &m) {
    using nb::arg;
    m.def("_build_explore_implementation_prompt", &build_explore_implementation_prompt, arg("data").none(),
          arg("diagnosis").none(), arg("structure_analysis").none(), arg("failure_analysis").none());
}

Registration reg(components::kOrderExplorePrompts + slot::kImplementationPrompt, &add);

}  // namespace

}  // namespace kesmo::prompts
