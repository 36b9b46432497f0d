// Entry points shared between the artifact writers (also module functions of `components`).
#pragma once

#include <nanobind/nanobind.h>

namespace kesmo::artifacts {

namespace nb = nanobind;

// `_build_active_path_summary(simulator_grounding, active_environment_summaries)`: the eight-key map.
nb::dict build_active_path_summary(nb::handle simulator_grounding, nb::handle summaries);

// `_safe_artifact_name(value, *, fallback)`: a file-name stem of letters, digits, ".", "_" and "-", or
// `fallback` unchanged. A stem too long for a file name is cut and ends in "-" and a 16-digit hash of
// `value`.
nb::object safe_artifact_name(nb::handle value, nb::handle fallback);

}  // namespace kesmo::artifacts
