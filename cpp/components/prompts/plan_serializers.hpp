// The review prompts' approved-plan block and the anchor-review prompt's changed-file summary.
#pragma once

#include <nanobind/nanobind.h>

namespace kesmo::prompts {

// `_serialize_approved_plan(data)`: the diagnosis summary, the chosen plan as JSON and the anti-overfitting
// rationale of a review input record.
nanobind::str serialize_approved_plan(nanobind::handle data);

// `_serialize_code_diff_summary(data)`: the counts of unchanged and changed files of the edited snapshot and
// the changed files by path; reads `_MAX_FILE_LIST_ENTRIES` from the module at each call.
nanobind::str serialize_code_diff_summary(nanobind::handle data);

}  // namespace kesmo::prompts
