// The environment-intent section that the failure-analysis, diagnosis and both review prompts embed.
#pragma once

#include <nanobind/nanobind.h>

namespace kesmo::prompts {

// `_serialize_environment_intent(*, simulator_grounding, active_environment_summaries,
// active_environment_documents)`.
nanobind::str serialize_environment_intent(nanobind::handle simulator_grounding, nanobind::handle summaries,
                                           nanobind::handle documents);

}  // namespace kesmo::prompts
