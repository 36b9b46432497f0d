// `select_regression_environments`: after an approved anchor review, the regression selector picks further
// environments on which the candidate must be evaluated. The workspace holds no code, only the anchor
// batch's runs and the grounding of the candidate environments. Of the selector's picks the operation keeps
// those that name a candidate environment outside the anchor batch, each path once, up to `max_targets`.
#include <optional>

#include "apis/apis.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

using namespace nb::literals;

nb::object failed_selection(nb::handle failure_reason) {
    return attr("RegressionTargetSelectionOutputSchema")("status"_a = "selection_failed",
                                                         "failure_reason"_a = failure_reason);
}

// The selector's picks, in answer order: kept when the stripped path is not empty, not kept already, not an
// anchor batch path and the path of a candidate environment. Paths of the batch and of the candidates are
// compared exactly as given (unstripped); a kept pick stays exactly as the selector wrote it.
nb::list filter_selections(nb::handle data, nb::handle selections) {
    nb::set batch_paths;
    for (nb::handle path : data.attr("batch_environment_paths"))
        if (truthy(path)) batch_paths.add(path);
    nb::set candidate_paths;
    for (nb::handle summary : data.attr("candidate_environment_summaries")) {
        nb::object path = getattr_or(summary, "environment_path", nb::none());
        candidate_paths.add(truthy(path) ? path : nb::str(""));
    }
    nb::object max_targets = data.attr("max_targets");

    nb::set kept_paths;
    nb::list kept;
    for (nb::handle selection : selections) {
        if (nb::int_(kept.size()) >= max_targets) break;
        nb::str path = stripped(selection.attr("environment_path"));
        if (!truthy(path) || kept_paths.contains(path) || batch_paths.contains(path) ||
            !candidate_paths.contains(path))
            continue;
        kept_paths.add(path);
        kept.append(selection);
    }
    return kept;
}

Task selection_block(nb::object data, nb::object workspace_path) {
    attr("materialize_review_anchor_run_artifacts")(workspace_path,
                                                    "runs_before"_a = data.attr("batch_runs_before"),
                                                    "runs_after"_a = data.attr("batch_runs_after"));
    // The candidate environments take the place of the active ones.
    attr("materialize_grounding_artifacts")(
        workspace_path, "simulator_grounding"_a = data.attr("simulator_grounding"),
        "active_environment_summaries"_a = data.attr("candidate_environment_summaries"),
        "active_environment_documents"_a = data.attr("candidate_environment_documents"));
    open_to_commands(workspace_path);
    nb::object prompt = attr("_build_regression_target_selection_prompt")(data);
    nb::object result = co_await attr("_run_regression_target_selection_agent")(
        "workspace_path"_a = workspace_path, "prompt"_a = prompt, "model"_a = attr("DEFAULT_EXPLORE_MODEL"));

    nb::object parse_error = result.attr("parse_error");
    if (truthy(parse_error)) co_return failed_selection(parse_error);

    // The selector's own failure reason passes through (it may explain an empty pick); its inconsistency
    // does not.
    nb::object selection = result.attr("selection");
    nb::list kept = filter_selections(data, selection.attr("selections"));
    co_return attr("RegressionTargetSelectionOutputSchema")(
        "status"_a = "selected", "failure_reason"_a = selection.attr("failure_reason"),
        "selections"_a = kept);
}

Task select_regression_environments(nb::object data) {
    std::optional<Workspace> ws;
    nb::object output;
    try {
        ws.emplace("kesmo-opt-regression-selector-");
        output = co_await selection_block(data, ws->path());
        ws->remove();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = workspace_failure(ws, e);
        output = failed_selection(py_str(exc));
    }
    co_return output;
}

Registration reg(kOrderSelectRegression, [](nb::module_ &m) {
    def_coroutine(m, "select_regression_environments", select_regression_environments,
                  nb::arg("data").none(),
                  "Choose the regression environments on which to check a candidate change. Returns a\n"
                  "RegressionTargetSelectionOutputSchema with the status \"selected\" or \"selection_failed\".");
});

}  // namespace
}  // namespace kesmo::apis
