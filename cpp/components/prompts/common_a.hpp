// Helpers shared by the explore-chain prompt builders and their serializers: the embedded fixed texts,
// labelled sections and the final strip. The str builder and the checked C API wrappers are the run-evidence
// ones, so prompt text is written with the same rules as the evidence it embeds.
#pragma once

#include <string_view>

#include "components/evidence/common.hpp"

namespace kesmo::prompts::common_a {

namespace nb = nanobind;
using evidence::detail::Writer;

// The embedded text `prompts/texts/a/NAME.txt` as a Python str, decoded once and kept for the process.
nb::handle fixed_text(const char *name);

// `getattr(obj, name)`: a missing attribute raises AttributeError, as plain attribute access does.
nb::object attr(nb::handle obj, const char *name);

// Writes `value` as an f-string would insert it: a str as it is, anything else by `str()`.
void put(Writer &w, nb::handle value);

// Two line breaks, the label on its own line, one line break, then the value.
void section(Writer &w, std::string_view label, nb::handle value);

// The workspace summary that follows an answer template: two line breaks, the fixed heading and mirror
// sentence, then the three counts of `data.code_snapshot.summary`, as stored.
void workspace_summary(Writer &w, nb::handle data);

// `_truncate_text(value)` with the default cap.
nb::object capped(nb::handle value);

// The plan's full dump as JSON text: `json.dumps(plan.model_dump(), indent=2)`.
nb::str plan_json(nb::handle plan);

// Finishes the prompt: the text stripped of white space at both ends.
nb::str finish_stripped(Writer &w);

}  // namespace kesmo::prompts::common_a
