// Helpers shared by every prompt builder and prompt-only serializer: the embedded fixed texts, labelled
// sections, value insertion (as an f-string would insert a value), caps, tolerant attribute reads, JSON text
// and the final strip. The str builder and the checked C API wrappers are the run-evidence ones, so prompt
// text is written with the same rules as the evidence it embeds.
//
// Everything runs with the interpreter lock held and lets Python errors pass out unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "components/evidence/common.hpp"

namespace kesmo::prompts {

namespace nb = nanobind;

// Registration slots inside the three groups of the module that hold prompt functions, so that the names
// land in the module's creation order.
namespace slot {
// kOrderPromptSerializers
inline constexpr int kFailurePrompt = 0;
inline constexpr int kApprovedPlan = 1;
inline constexpr int kCandidatePool = 2;
inline constexpr int kOutcomeSummary = 3;
inline constexpr int kEnvironmentIntent = 4;
inline constexpr int kReviewSummary = 5;
inline constexpr int kMemoryProposals = 6;
// kOrderExplorePrompts
inline constexpr int kStructurePrompt = 0;
inline constexpr int kDiagnosisPrompt = 1;
inline constexpr int kImplementationPrompt = 2;
// kOrderOtherPrompts
inline constexpr int kCodeDiffSummary = 0;
inline constexpr int kReviewAnchor = 1;
inline constexpr int kReviewRegression = 2;
inline constexpr int kMemoryCompaction = 3;
inline constexpr int kReport = 4;
inline constexpr int kSelection = 5;
}  // namespace slot

namespace common {

using evidence::detail::Writer;

// The embedded text `prompts/texts/PATH` (for example "a/structure_instructions.txt") as a Python str,
// decoded on first use and kept for the process.
nb::handle fixed_text(std::string_view path);

// ---- reading values ------------------------------------------------------------------------------------

// `getattr(obj, name)` and `getattr(obj, name, dflt)`: the run-evidence readers.
using evidence::detail::attr;
using evidence::detail::attr_or;
// `getattr(obj, name, None) or []` as a list to iterate.
nb::object list_attr(nb::handle obj, const char *name);
// `getattr(obj, name, "")`, with None read as "" (for texts that go through `_truncate_text`).
nb::object text_attr(nb::handle obj, const char *name);

// ---- run-evidence functions, called through the module namespace ----------------------------------------

using components::Name;
using evidence::detail::call_fixed_text;
using evidence::detail::call_run_artifact_hint;
using evidence::detail::call_serialize_batch_targeting_context;
using evidence::detail::call_serialize_failure_analysis;
using evidence::detail::call_serialize_grounded_external_notes;
using evidence::detail::call_serialize_memory_context;
using evidence::detail::call_serialize_optimizer_scope;
using evidence::detail::call_serialize_runs;
using evidence::detail::call_serialize_skipped_files;
using evidence::detail::call_serialize_structure_analysis;
using evidence::detail::call_simulator_source_workspace_hint;
using evidence::detail::call_snapshot_has_simulator_source;

// ---- writing values ------------------------------------------------------------------------------------

// Writes `value` as an f-string would insert it: a str as it is, anything else by `str()`.
void put(Writer &w, nb::handle value);
// `_truncate_text(value)` with the default cap, found in the module namespace now (as every call of a
// run-evidence function from here is: see the `call_` functions of the run-evidence helpers).
nb::object capped(nb::handle value);
// Writes `_truncate_text(value, max_chars=cap)`.
void put_capped(Writer &w, nb::handle value, Py_ssize_t cap);
// Writes `_truncate_text(value) or "None"` (default cap).
void put_capped_or_none(Writer &w, nb::handle value);
// Writes "True" or "False" for the truth of `value`.
void put_bool(Writer &w, nb::handle value);
// Writes `sep.join(items)`.
void put_joined(Writer &w, nb::handle items, const char *sep);
// Writes `value or fallback`.
void put_or(Writer &w, nb::handle value, std::string_view fallback);

// A labelled section: two line breaks, the label on its own line, one line break.
inline void section(Writer &w, std::string_view label) {
    w.ascii("\n\n").ascii(label).ascii("\n");
}
// The same, followed by the value as `put` writes it.
void section(Writer &w, std::string_view label, nb::handle value);

// The workspace summary that follows an answer template: two line breaks, the fixed heading and mirror
// sentence, then the three counts of `data.code_snapshot.summary`, as stored.
void workspace_summary(Writer &w, nb::handle data);

// ---- JSON ------------------------------------------------------------------------------------------------

// `json.dumps(value, indent=2)` (ASCII escaping) as a str.
nb::str json_text(nb::handle value);
// `record.model_dump(mode="json")`.
nb::object dump_json(nb::handle record);
// The plan's full dump as JSON text: `json.dumps(plan.model_dump(), indent=2)`.
nb::str plan_json(nb::handle plan);

// Finishes the prompt: the text stripped of white space at both ends.
nb::str finish_stripped(Writer &w);

}  // namespace common

}  // namespace kesmo::prompts
