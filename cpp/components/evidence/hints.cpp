// The fixed policy texts and workspace hints that prompts embed. The texts live as files under texts/
// (embedded at build time) so they can be read and reviewed as text.
#include "components/evidence/common.hpp"
#include "core/texts.hpp"

#include <array>
#include <stdexcept>

namespace kesmo::evidence {

using namespace detail;

namespace {
// Supplies the fixed prompt texts, each found by turning a short name into a path under
// evidence/texts/. Most getters are plain lookups, while two choose between a pair of texts, by a
// flag or by searching a snapshot's file paths. For Python callers, fixed_text_object maps a Name
// to its getter, decodes the text through policy_text and keeps the resulting str for later calls.
// A getter's name and its text file's name have to stay in step, since the path is put together
// from a string at run time.
std::string_view text(const char *name) {
    return kesmo::texts::get(std::string("evidence/texts/") + name + ".txt");
}
}  // namespace

std::string_view structure_analysis_workspace_hint() { return text("structure_analysis_workspace_hint"); }
std::string_view grounding_workspace_hint() { return text("grounding_workspace_hint"); }
std::string_view source_priority_policy() { return text("source_priority_policy"); }
std::string_view environment_interpretation_policy() { return text("environment_interpretation_policy"); }
std::string_view product_boundary_policy() { return text("product_boundary_policy"); }
std::string_view capability_authenticity_policy() { return text("capability_authenticity_policy"); }
std::string_view shortcut_and_rebranding_policy() { return text("shortcut_and_rebranding_policy"); }
std::string_view memory_consumption_policy() { return text("memory_consumption_policy"); }
std::string_view memory_writing_policy() { return text("memory_writing_policy"); }
std::string_view path_and_scope_policy() { return text("path_and_scope_policy"); }
std::string_view skipped_file_uncertainty_policy() { return text("skipped_file_uncertainty_policy"); }
std::string_view implementation_verification_principles() {
    return text("implementation_verification_principles");
}
std::string_view simulator_compatibility_policy() { return text("simulator_compatibility_policy"); }
std::string_view inconsistency_output_policy() { return text("inconsistency_output_policy"); }

bool snapshot_has_simulator_source(nb::handle snapshot) {
    // These interned strings are made on the first call and held for the process, so a scan over
    // many files does not build them again.
    static PyObject *const files_name = intern("files");
    static PyObject *const path_name = intern("path");
    static PyObject *const prefix = intern(".kesmo/simulator/src/");
    // A snapshot without `files` reads as None and gives false, just as an empty collection does.
    // Errors other than a missing attribute still pass out.
    nb::object files = getattr_or(snapshot, files_name, nb::none());
    int truth = PyObject_IsTrue(files.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return false;
    nb::object it = take(PyObject_GetIter(files.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object file = nb::steal(raw);
        nb::object path = getattr_or(file, path_name, names().empty);
        int t = PyObject_IsTrue(path.ptr());
        if (t < 0) throw nb::python_error();
        if (!t) continue;  // an empty path never matches
        int starts;
        if (PyUnicode_CheckExact(path.ptr())) {
            // The direction -1 asks for a match at the start, and the bounds cover the whole
            // string. ".kesmo/simulator/src/a.py" matches, while ".kesmo/simulator/src" does not,
            // because the prefix ends in a slash. The result is 1, 0 or -1 on error.
            Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw nb::python_error();
            starts = static_cast<int>(r);
        } else {
            // A path that is not an exact str answers through its own `startswith`, so a str
            // subclass may override the test, and an object without that method raises.
            nb::object r = take(PyObject_CallMethodOneArg(path.ptr(), names().startswith, prefix));
            starts = PyObject_IsTrue(r.ptr());
            if (starts < 0) throw nb::python_error();
        }
        // One match settles the answer, so later files are not read and cannot raise.
        if (starts) return true;
    }
    // A null from PyIter_Next may also mean that the iteration failed, which must not be reported
    // as "no simulator source".
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

std::string_view simulator_source_workspace_hint(nb::handle snapshot) {
    // The test goes through the module-level name, so a replacement bound there also decides which
    // of the two hints is given.
    return call_snapshot_has_simulator_source(snapshot) ? text("simulator_source_present_hint")
                                                         : text("simulator_source_absent_hint");
}

std::string_view run_artifact_hint(bool before_after) {
    return before_after ? text("run_artifact_before_after_hint") : text("run_artifact_hint");
}

// Makes a new decode on each call. The lasting copies are those that fixed_text_object stores.
nb::str policy_text(std::string_view t) { return kesmo::from_utf8(t); }

namespace detail {

// Serves only getters that take no argument, as the type of `text_of` demands. The
// simulator-source and run-artifact hints depend on an argument, so one stored str per name could
// not stand for them.
nb::object fixed_text_object(Name name) {
    std::string_view (*text_of)() = nullptr;
    switch (name) {
        case Name::StructureAnalysisWorkspaceHint: text_of = &structure_analysis_workspace_hint; break;
        case Name::GroundingWorkspaceHint: text_of = &grounding_workspace_hint; break;
        case Name::SourcePriorityPolicy: text_of = &source_priority_policy; break;
        case Name::EnvironmentInterpretationPolicy: text_of = &environment_interpretation_policy; break;
        case Name::ProductBoundaryPolicy: text_of = &product_boundary_policy; break;
        case Name::CapabilityAuthenticityPolicy: text_of = &capability_authenticity_policy; break;
        case Name::ShortcutAndRebrandingPolicy: text_of = &shortcut_and_rebranding_policy; break;
        case Name::MemoryConsumptionPolicy: text_of = &memory_consumption_policy; break;
        case Name::MemoryWritingPolicy: text_of = &memory_writing_policy; break;
        case Name::PathAndScopePolicy: text_of = &path_and_scope_policy; break;
        case Name::SkippedFileUncertaintyPolicy: text_of = &skipped_file_uncertainty_policy; break;
        case Name::ImplementationVerificationPrinciples:
            text_of = &implementation_verification_principles;
            break;
        case Name::SimulatorCompatibilityPolicy: text_of = &simulator_compatibility_policy; break;
        case Name::InconsistencyOutputPolicy: text_of = &inconsistency_output_policy; break;
        // Any other Name is a mistake in the calling code. It is reported before the cache is
        // touched.
        default: throw std::logic_error("not a fixed-text function");
    }
    // Decoded once and kept for the process (never freed: no static Python objects at exit).
    static std::array<PyObject *, static_cast<size_t>(Name::Count)> cache{};
    // The array has a slot for each Name below Count, so the enum value is the index. Slots start
    // null. If decoding throws, the slot stays null and the next call tries again. Filling it
    // without a lock of its own relies on the interpreter lock being held.
    PyObject *&slot = cache[static_cast<size_t>(name)];
    if (!slot) slot = policy_text(text_of()).release().ptr();
    // The cache keeps its own reference and the caller gets another, so releasing the result does
    // not free the stored str.
    return nb::borrow(slot);
}

}  // namespace detail

}  // namespace kesmo::evidence
