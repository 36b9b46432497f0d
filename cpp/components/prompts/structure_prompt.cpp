// The structure analyst's prompt: instructions, the inconsistency-reporting policy, the answer template, the
// workspace counts, the skipped files and two workspace hints. Everything else reaches the analyst as
// artifact files of the mirrored workspace.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using namespace common;

nb::str build_explore_structure_analysis_prompt(nb::handle data) {
    Writer w;
    w.ascii("\n").str(fixed_text("a/structure_instructions.txt")).ascii("\n\n");
    put(w, call_fixed_text(Name::InconsistencyOutputPolicy));
    w.ascii("\n\n").str(fixed_text("a/structure_answer_schema.txt"));
    workspace_summary(w, data);
    section(w, "Skipped files:", call_serialize_skipped_files(data));
    section(w, "Grounding files:", call_fixed_text(Name::StructureAnalysisWorkspaceHint));
    section(w, "Simulator source visibility:",
            call_simulator_source_workspace_hint(attr(data, "code_snapshot")));
    w.ascii("\n");
    return finish_stripped(w);
}

void add(nb::module_ &m) {
    def_function(m, "_build_explore_structure_analysis_prompt", &build_explore_structure_analysis_prompt,
                 nb::arg("data").none());
}

Registration reg(components::kOrderExplorePrompts + slot::kStructurePrompt, &add);

}  // namespace

}  // namespace kesmo::prompts
