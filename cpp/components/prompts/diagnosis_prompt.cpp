// The explore planner's prompt: planning instructions, ten policy texts, the answer template with the rules
// for a null plan, the workspace counts and eleven context sections.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/environment_intent.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using namespace common;

nb::str build_explore_diagnosis_prompt(nb::handle data, nb::handle structure_analysis,
                                       nb::handle failure_analysis) {
    Writer w;
    // The line break at the start and the one at the end are both removed by finish_stripped.
    w.ascii("\n").str(fixed_text("a/diagnosis_instructions.txt")).ascii("\n\n");
    // Array order is the order of the policies in the prompt, so moving an entry changes the text
    // the planner reads.
    static constexpr Name policies[] = {
        Name::EnvironmentInterpretationPolicy, Name::ProductBoundaryPolicy,
        Name::CapabilityAuthenticityPolicy,    Name::ShortcutAndRebrandingPolicy,
        Name::MemoryConsumptionPolicy,         Name::PathAndScopePolicy,
        Name::SkippedFileUncertaintyPolicy,    Name::SimulatorCompatibilityPolicy,
        Name::SourcePriorityPolicy,            Name::InconsistencyOutputPolicy,
    };
    bool first = true;
    for (Name policy : policies) {
        // The separator goes before each policy except the first, so ten policies get nine
        // separators and the last one is not followed by a stray gap.
        if (!first) w.ascii("\n\n");
        first = false;
        put(w, call_fixed_text(policy));
    }
    w.ascii("\n\n").str(fixed_text("a/diagnosis_answer_schema.txt"));
    // No separator is written here because workspace_summary opens with its own two line breaks.
    workspace_summary(w, data);
    section(w, "Skipped files:", call_serialize_skipped_files(data));
    section(w, "Grounding files:", call_fixed_text(Name::GroundingWorkspaceHint));
    // Reading these into locals first fixes the order of the attribute reads, since C++ leaves the
    // evaluation order of call arguments open. attr has no default, so a `data` object without one
    // of them raises AttributeError and no prompt is returned.
    nb::object grounding = attr(data, "simulator_grounding");
    nb::object summaries = attr(data, "active_environment_summaries");
    nb::object documents = attr(data, "active_environment_documents");
    section(w, "Environment intent:", serialize_environment_intent(grounding, summaries, documents));
    section(w, "Detailed run artifacts:", call_run_artifact_hint());
    section(w, "Precomputed structure analysis:", call_serialize_structure_analysis(structure_analysis));
    section(w, "Precomputed failure analysis:", call_serialize_failure_analysis(failure_analysis));
    // The binding accepts None for failure_analysis, but None has no such attribute, so the build
    // fails here at the latest.
    section(w, "Externally grounded notes from failure analysis:",
            call_serialize_grounded_external_notes(attr(failure_analysis, "grounded_external_notes")));
    section(w, "Existing memory context:", call_serialize_memory_context(attr(data, "memory_context")));
    w.ascii("\n\n");
    // The scope text is written without a label from this function, so the blank line before it is
    // added by hand instead of through section.
    put(w, call_serialize_optimizer_scope(attr(data, "optimizer_scope")));
    section(w, "Run evidence:", call_serialize_runs(attr(data, "runs")));
    w.ascii("\n");
    return finish_stripped(w);
}

void add(nb::module_ &m) {
    using nb::arg;
    // .none() lets None through the binding for each argument; whether it works is then decided by
    // the attribute reads and serializers inside the builder.
    def_function(m, "_build_explore_diagnosis_prompt", &build_explore_diagnosis_prompt, arg("data").none(),
                 arg("structure_analysis").none(), arg("failure_analysis").none());
}

Registration reg(components::kOrderExplorePrompts + slot::kDiagnosisPrompt, &add);

}  // namespace

}  // namespace kesmo::prompts
