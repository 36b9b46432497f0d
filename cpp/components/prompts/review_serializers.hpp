// The outcome-summary, candidate-pool, review-summary and memory-proposal serializers that the selection and
// regression-review prompts embed.
#pragma once

#include <nanobind/nanobind.h>

namespace kesmo::prompts {

// `_serialize_anchor_outcome_summary(summary)`: the seven summary lines, then the per-environment and
// evaluator-change lines when present.
nanobind::str serialize_anchor_outcome_summary(nanobind::handle summary);
// `_serialize_candidate_environment_pool(summaries, documents)`: five or six lines per summary, or "None".
nanobind::str serialize_candidate_environment_pool(nanobind::handle summaries, nanobind::handle documents);
// `_serialize_regression_review_summary(review)`: nine key lines, or "None" for no review.
nanobind::str serialize_regression_review_summary(nanobind::handle review);
// `_serialize_memory_proposals(proposals)`: nine lines per proposal, or "None".
nanobind::str serialize_memory_proposals(nanobind::handle proposals);

}  // namespace kesmo::prompts
