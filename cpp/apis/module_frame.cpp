// What loading `apis` does first: bind the names it imports, in import order (a missing module or name makes
// the import fail), and the helpers the operations share: text tests, error texts and the workspace block.
#include <string>

#include "apis/apis.hpp"
#include "core/fs_tree.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {

nb::str error_text(const nb::python_error &error) {
    return py_str(error.value());
}

nb::object deep_copy(nb::handle record) {
    return record.attr("model_copy")(nb::arg("deep") = true);
}

nb::object make_record(const char *class_name,
                       std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    nb::dict kwargs;
    for (const auto &[name, value] : fields) kwargs[name] = value;
    return attr(class_name)(**kwargs);
}

// ---- the workspace block --------------------------------------------------------------------------------

Workspace::Workspace(const char *prefix) {
    handle_ = attr("tempfile").attr("TemporaryDirectory")(nb::arg("prefix") = prefix);
    try {
        dir_ = handle_.attr("__enter__")();
        path_ = attr("Path")(dir_);
    } catch (...) {
        // Not constructed: the destructor will not run, so the directory goes now.
        remove_quietly();
        throw;
    }
}

void Workspace::remove() {
    if (removed_ || !handle_.is_valid()) return;
    removed_ = true;
    // Emptied through descriptors first: the removal of `__exit__` recurses once per level of the tree, and an
    // agent can make a tree deeper than the interpreter's recursion limit.
    const std::string dir = fspath_to_path(dir_).native();
    fs_tree::Failure failure;
    {
        GilReleased unlocked;
        failure = fs_tree::remove(dir, true);
    }
    if (failure) {
        try {
            handle_.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error &) {
            // The first failure is the one reported.
        }
        raise_os_error(failure.err, std::filesystem::path(failure.path));
    }
    handle_.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

void Workspace::remove_quietly() noexcept {
    if (removed_ || !handle_.is_valid()) return;
    // The unwinding may run with an error set (a frame destroyed while an error is pending): keep it aside.
    PyObject *saved = PyErr_GetRaisedException();
    try {
        remove();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(handle_);
    } catch (...) {
    }
    PyErr_SetRaisedException(saved);
}

Workspace::~Workspace() {
    remove_quietly();
}

void open_to_commands(nb::handle workspace_path) {
    const std::string root = str_to_path(module_attr("os", "fspath")(workspace_path)).native();
    if (fs_tree::Failure failed = fs_tree::give_reader_modes(root)) raise_os_error(failed.err, failed.path);
}

nb::object workspace_failure(std::optional<Workspace> &ws, const nb::python_error &caught) {
    nb::object exc = nb::borrow(caught.value());
    if (ws && !ws->removed()) {
        try {
            ws->remove();
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            exc = nb::borrow(e.value());
        }
    }
    return exc;
}

// ---- imports --------------------------------------------------------------------------------------------

namespace {

void add_imports(nb::module_ &m) {
    m.attr("asyncio") = import("asyncio");
    m.attr("subprocess") = import("subprocess");
    m.attr("tempfile") = import("tempfile");
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "collections.abc", {"Iterable"});

    // The siblings are found next to this module, in its own package.
    std::string name(utf8(m.attr("__name__")));
    std::string package = name.substr(0, name.rfind('.'));
    bind_from(m, package + ".components",
              {"DEFAULT_EXPLORE_MODEL",
               "_build_explore_diagnosis_prompt",
               "_build_explore_implementation_prompt",
               "_build_explore_structure_analysis_prompt",
               "_build_failure_analysis_prompt",
               "_build_memory_compaction_prompt",
               "_build_optimization_report_prompt",
               "_build_regression_target_selection_prompt",
               "_build_review_anchor_prompt",
               "_build_review_regression_prompt",
               "_run_editing_agent",
               "_run_explore_diagnosis_agent",
               "_run_failure_analysis_agent",
               "_run_memory_compaction_agent",
               "_run_optimization_report_agent",
               "_run_regression_target_selection_agent",
               "_run_review_anchor_agent",
               "_run_review_regression_agent",
               "_run_structure_analysis_agent",
               "materialize_explore_run_artifacts",
               "materialize_failure_analysis_artifacts",
               "materialize_grounding_artifacts",
               "materialize_review_anchor_run_artifacts",
               "materialize_review_code_artifacts",
               "materialize_review_regression_run_artifacts",
               "materialize_structure_analysis_artifacts"});
    bind_from(m, package + ".schemas",
              {"ExploreDiagnosisSchema", "ExploreInputSchema", "ExploreOutputSchema",
               "MemoryCompactionInputSchema", "MemoryCompactionOutputSchema", "OptimizationReportInputSchema",
               "OptimizationReportOutputSchema", "RegressionTargetSelectionInputSchema",
               "RegressionTargetSelectionOutputSchema", "ReviewAnchorInputSchema", "ReviewAnchorOutputSchema",
               "ReviewRegressionInputSchema", "ReviewRegressionOutputSchema"});
    bind_from(m, package + ".utils", {"materialize_code_snapshot", "rebuild_code_snapshot_from_workspace"});
}

Registration imports_reg(kOrderImports, &add_imports);

}  // namespace
}  // namespace kesmo::apis
