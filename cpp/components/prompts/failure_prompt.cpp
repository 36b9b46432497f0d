// The failure analyst's prompt. The analyst has no workspace, so the structure analysis, memory, environment
// intent and run evidence all travel inside the prompt.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/environment_intent.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

namespace {

namespace nb = nanobind;
using namespace common;

// Appends the parts in reading order to one Writer: instructions, a single policy, the answer
// template, then the labelled context. Any exception on the way discards the Writer, so a partial
// prompt is never returned.
nb::str build_failure_analysis_prompt(nb::handle data, nb::handle structure_analysis) {
    Writer w;
    w.ascii("\n").str(fixed_text("a/failure_instructions.txt")).ascii("\n\n");
    put(w, call_fixed_text(Name::InconsistencyOutputPolicy));
    w.ascii("\n\n").str(fixed_text("a/failure_answer_schema.txt"));
    // section supplies the blank line and the label, so the parts before it must not end with
    // their own separator.
    section(w, "Precomputed structure analysis:", call_serialize_structure_analysis(structure_analysis));
    section(w, "Existing memory context:", call_serialize_memory_context(attr(data, "memory_context")));
    // These are strict reads: a missing attribute raises AttributeError, while a grounding or
    // summaries value of None is accepted by serialize_environment_intent. Documents must be
    // iterable, so None there raises TypeError.
    nb::object grounding = attr(data, "simulator_grounding");
    nb::object summaries = attr(data, "active_environment_summaries");
    nb::object documents = attr(data, "active_environment_documents");
    section(w, "Environment intent:", serialize_environment_intent(grounding, summaries, documents));
    section(w, "Run evidence:", call_serialize_runs(attr(data, "runs")));
    w.ascii("\n");
    // Stripping drops the outer line breaks added above, along with any white space at the ends of
    // the embedded texts.
    return finish_stripped(w);
}

void add(nb::module_ &m) {
    using nb::arg;
    def_function(m, "_build_failure_analysis_prompt", &build_failure_analysis_prompt, arg("data").none(),
                 arg("structure_analysis").none());
}

Registration reg(components::kOrderPromptSerializers + slot::kFailurePrompt, &add);

}  // namespace

}  // namespace kesmo::prompts
