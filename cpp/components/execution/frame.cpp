// What loading `components` does first: bind the names it imports (in import order) and its constants.
// Everything else in the module is added by the later registrations, which may rely on these names.
#include "components/frame.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::components {
namespace {

// Fills the module object through two registered functions, one for imported Python names and one
// for constants converted to Python objects. The runners read `DEFAULT_EXPLORE_MODEL` from the
// module while they register, so it must be bound before they do. `Path` and the schema classes
// are instead looked up when a parser or runner is called.
constexpr const char *kPackage = "kesmo_agent_backend.optimizer";

void add_imports(nb::module_ &m) {
    m.attr("json") = import("json");
    m.attr("shlex") = import("shlex");
    m.attr("subprocess") = import("subprocess");
    bind_from(m, "dataclasses", {"dataclass"});
    bind_from(m, "difflib", {"unified_diff"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "typing", {"Any"});
    // Each role's `record_cls` in the parsers is looked up by one of these names, so a schema
    // dropped here breaks its parser at call time, not at load.
    bind_from(m, std::string(kPackage) + ".schemas",
              {"CodeFileStatus", "CodeSnapshot", "ExploreDiagnosisSchema", "ExploreInputSchema",
               "FailureAnalysisSchema", "MemoryCompactionInputSchema", "MemoryCompactionOutputSchema",
               "OptimizationReportInputSchema", "OptimizationReportOutputSchema",
               "RegressionTargetSelectionInputSchema", "RegressionTargetSelectionOutputSchema",
               "ReviewAnchorInputSchema", "ReviewAnchorOutputSchema", "ReviewDecisionOutputSchema",
               "ReviewRegressionInputSchema", "ReviewRegressionOutputSchema", "StructureAnalysisSchema"});
    bind_from(m, std::string(kPackage) + ".utils", {"_normalize_relative_path", "materialize_code_snapshot"});
}

// Builds a new mutable Python set; equal members collapse into one.
template <size_t N>
nb::object text_set(const std::array<std::string_view, N> &members) {
    PyObject *set = PySet_New(nullptr);
    if (!set) raise_python_error();
    // Ownership passes to `result` before the loop, so a throw while adding members still releases
    // the set.
    nb::object result = nb::steal(set);
    for (auto member : members) {
        // The length is passed because a `string_view` need not end in a null byte.
        nb::str text(member.data(), member.size());
        if (PySet_Add(set, text.ptr()) < 0) raise_python_error();
    }
    return result;
}

void add_constants(nb::module_ &m) {
    m.attr("DEFAULT_EXPLORE_MODEL") = nb::str(kDefaultExploreModel.data(), kDefaultExploreModel.size());
    m.attr("_MAX_PROMPT_FIELD_CHARS") = nb::int_(kMaxPromptFieldChars);
    m.attr("_MAX_FILE_LIST_ENTRIES") = nb::int_(kMaxFileListEntries);
    m.attr("_MAX_SHELL_OUTPUT_CHARS") = nb::int_(kMaxShellOutputChars);
    m.attr("_ALLOWED_SHELL_COMMANDS") = text_set(kAllowedShellCommands);
    m.attr("_FORBIDDEN_SHELL_CHARS") = text_set(kForbiddenShellChars);
}

Registration imports_reg(kOrderImports, &add_imports);
Registration constants_reg(kOrderConstants, &add_constants);

}  // namespace
}  // namespace kesmo::components
