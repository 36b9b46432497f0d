// Prompt composition, review and memory side: the C++ entry points of the outcome-summary, candidate-pool,
// review-summary and memory-proposal serializers, and the small helpers their prompt builders share
// (embedded fixed texts, labelled sections, tolerant attribute reads, call-time lookups).
//
// Everything runs with the interpreter lock held and lets Python errors pass out unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "components/evidence/common.hpp"
#include "components/prompts/common_a.hpp"

namespace kesmo::prompts {

namespace nb = nanobind;

// ---- serializers (module functions of the same names) ---------------------------------------------------

// `_serialize_anchor_outcome_summary(summary)`: the seven summary lines, then the per-environment and
// evaluator-change lines when present.
nb::str serialize_anchor_outcome_summary(nb::handle summary);
// `_serialize_candidate_environment_pool(summaries, documents)`: five or six lines per summary, or "None".
nb::str serialize_candidate_environment_pool(nb::handle summaries, nb::handle documents);
// `_serialize_regression_review_summary(review)`: nine key lines, or "None" for no review.
nb::str serialize_regression_review_summary(nb::handle review);
// `_serialize_memory_proposals(proposals)`: nine lines per proposal, or "None".
nb::str serialize_memory_proposals(nb::handle proposals);

// ---- helpers ----------------------------------------------------------------------------------------------

namespace b {

// Registration slots inside the two prompt groups of the module, so that the names land in the module's
// creation order: the serializers between the other developer's ones, the builders after the code-diff
// summary.
inline constexpr int kSlotCandidatePool = 2;
inline constexpr int kSlotOutcomeSummary = 3;
inline constexpr int kSlotReviewSummary = 5;
inline constexpr int kSlotMemoryProposals = 6;
inline constexpr int kSlotReviewAnchor = 1;
inline constexpr int kSlotReviewRegression = 2;
inline constexpr int kSlotMemoryCompaction = 3;
inline constexpr int kSlotReport = 4;
inline constexpr int kSlotSelection = 5;

using evidence::detail::Writer;

// The Python str of an embedded text under `prompts/texts/b/` (decoded once, kept for the process).
nb::handle text(std::string_view name);

// `getattr(obj, name, dflt)`: the default only when the attribute is missing.
nb::object attr_or(nb::handle obj, const char *name, nb::handle dflt);
// `getattr(obj, name, None) or []` as a list to iterate.
nb::object list_attr(nb::handle obj, const char *name);
// `getattr(obj, name, "")`, with None read as "" (for texts that go through `_truncate_text`).
nb::object text_attr(nb::handle obj, const char *name);

// Writes `value` as an f-string would insert it; the finished prompt stripped at both ends.
using common_a::finish_stripped;
using common_a::put;
// Writes `_truncate_text(value, max_chars=cap)`.
void put_capped(Writer &w, nb::handle value, Py_ssize_t cap);
// Writes "True" or "False" for the truth of `value`.
void put_bool(Writer &w, nb::handle value);
// Writes `sep.join(items)`.
void put_joined(Writer &w, nb::handle items, const char *sep);

// A labelled section: two line breaks, the label, one line break.
inline void section(Writer &w, std::string_view label) {
    w.ascii("\n\n").ascii(label).ascii("\n");
}

// `value or fallback`, written.
void put_or(Writer &w, nb::handle value, std::string_view fallback);

// `json.dumps(value, indent=2)` (ASCII escaping) as a str.
nb::str json_text(nb::handle value);
// `record.model_dump(mode="json")`.
nb::object dump_json(nb::handle record);

}  // namespace b

}  // namespace kesmo::prompts
