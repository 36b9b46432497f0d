// The explore planner's prompt: planning instructions, ten policy texts, the answer template with the rules
// for a null plan, the workspace counts and eleven context sections.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/environment_intent.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using namespace common;

nb::str build_explore_diagnosis_prompt(nb::handle data, nb::handle structure_analysis,
                                       nb::handle failure_analysis) {
    using namespace evidence;
    Writer w;
    w.ascii("\n").str(fixed_text("a/diagnosis_instructions.txt")).ascii("\n\n");
    std::string_view (*const policies[])() = {
        &environment_interpretation_policy, &product_boundary_policy,        &capability_authenticity_policy,
        &shortcut_and_rebranding_policy,    &memory_consumption_policy,      &path_and_scope_policy,
        &skipped_file_uncertainty_policy,   &simulator_compatibility_policy, &source_priority_policy,
        &inconsistency_output_policy,
    };
    bool first = true;
    for (auto policy : policies) {
        if (!first) w.ascii("\n\n");
        first = false;
        w.str(policy_text(policy()));
    }
    w.ascii("\n\n").str(fixed_text("a/diagnosis_answer_schema.txt"));
    workspace_summary(w, data);
    section(w, "Skipped files:", serialize_skipped_files(data));
    section(w, "Grounding files:", policy_text(grounding_workspace_hint()));
    nb::object grounding = attr(data, "simulator_grounding");
    nb::object summaries = attr(data, "active_environment_summaries");
    nb::object documents = attr(data, "active_environment_documents");
    section(w, "Environment intent:", serialize_environment_intent(grounding, summaries, documents));
    section(w, "Detailed run artifacts:", policy_text(run_artifact_hint(false)));
    section(w, "Precomputed structure analysis:", serialize_structure_analysis(structure_analysis));
    section(w, "Precomputed failure analysis:", serialize_failure_analysis(failure_analysis));
    section(w, "Externally grounded notes from failure analysis:",
            serialize_grounded_external_notes(attr(failure_analysis, "grounded_external_notes")));
    section(w, "Existing memory context:", serialize_memory_context(attr(data, "memory_context")));
    w.ascii("\n\n").str(serialize_optimizer_scope(attr(data, "optimizer_scope")));
    section(w, "Run evidence:", serialize_runs(attr(data, "runs")));
    w.ascii("\n");
    return finish_stripped(w);
}

void add(nb::module_ &m) {
    using nb::arg;
    m.def("_build_explore_diagnosis_prompt", &build_explore_diagnosis_prompt, arg("data").none(),
          arg("structure_analysis").none(), arg("failure_analysis").none());
}

Registration reg(components::kOrderExplorePrompts + slot::kDiagnosisPrompt, &add);

}  // namespace

}  // namespace kesmo::prompts
