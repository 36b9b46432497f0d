// `review_regression`: the final keep-or-reject review of a candidate change, on the anchor batch and the
// chosen regression environments. It takes over the anchor review's structure analysis (or has the edited
// code analysed afresh when that analysis is empty), checks it, lets the regression reviewer decide and
// checks the decision's two verdict fields.
//
// Every failure inside the workspace block becomes a "review_failed" record that carries no reviewer
// content; only an error of the snapshot copy and a cancellation reach the host. The one write into the
// input: a reused anchor analysis that fails the structure check gets the check's text in its
// `inconsistency`, where the host finds it after the call.
#include <optional>

#include "apis/apis.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

using namespace nb::literals;

nb::object failed_regression_review(nb::handle failure_reason, nb::handle inconsistency = nb::handle()) {
    if (inconsistency.is_valid())
        return attr("ReviewRegressionOutputSchema")("status"_a = "review_failed",
                                                    "failure_reason"_a = failure_reason,
                                                    "inconsistency"_a = inconsistency);
    return attr("ReviewRegressionOutputSchema")("status"_a = "review_failed",
                                                "failure_reason"_a = failure_reason);
}

// `(analysis.summary or "").strip()` is empty: a missing summary counts as empty.
bool summary_is_blank(nb::handle analysis) {
    return is_blank(getattr_or(analysis, "summary", nb::none()));
}

// The structure-analysis input of a rebuild: the edited code with the anchor runs after the change (before
// it when there are none after), and the active environments of the simulator grounding.
nb::object rebuild_structure_input(nb::handle data, nb::handle edited_snapshot) {
    nb::object runs = data.attr("anchor_runs_after");
    if (!truthy(runs)) runs = data.attr("anchor_runs_before");
    nb::object grounding = data.attr("simulator_grounding");
    return attr("ExploreInputSchema")(
        "code_snapshot"_a = edited_snapshot, "runs"_a = runs,
        "memory_context"_a = data.attr("memory_context"), "simulator_grounding"_a = grounding,
        "active_environment_summaries"_a = grounding.attr("active_environment_summaries"),
        "active_environment_documents"_a = grounding.attr("active_environment_documents"));
}

Task regression_review_block(nb::object data, nb::object edited_snapshot, nb::object workspace_path) {
    attr("materialize_code_snapshot")(edited_snapshot, workspace_path);
    attr("materialize_review_regression_run_artifacts")(
        workspace_path, "anchor_runs_before"_a = data.attr("anchor_runs_before"),
        "anchor_runs_after"_a = data.attr("anchor_runs_after"),
        "regression_runs_before"_a = data.attr("regression_runs_before"),
        "regression_runs_after"_a = data.attr("regression_runs_after"));
    attr("materialize_review_code_artifacts")(workspace_path,
                                              "original_snapshot"_a = data.attr("original_code_snapshot"),
                                              "new_snapshot"_a = edited_snapshot);
    nb::object grounding = data.attr("simulator_grounding");
    attr("materialize_grounding_artifacts")(
        workspace_path, "simulator_grounding"_a = grounding,
        "active_environment_summaries"_a = grounding.attr("active_environment_summaries"),
        "active_environment_documents"_a = grounding.attr("active_environment_documents"));
    open_to_commands(workspace_path);

    // The anchor review's own record, not a copy: a failed check is written into the caller's input.
    nb::object structure_analysis = data.attr("anchor_review").attr("structure_analysis");
    if (summary_is_blank(structure_analysis)) {
        nb::object prompt =
            attr("_build_explore_structure_analysis_prompt")(rebuild_structure_input(data, edited_snapshot));
        nb::object result = co_await attr("_run_structure_analysis_agent")(
            "workspace_path"_a = workspace_path, "prompt"_a = prompt,
            "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
        structure_analysis = result.attr("structure_analysis");
        nb::object parse_error = result.attr("parse_error");
        if (truthy(parse_error)) co_return failed_regression_review(parse_error, parse_error);
    }

    nb::object structure_error = attr("_structure_analysis_semantic_error")(structure_analysis);
    if (truthy(structure_error)) {
        nb::setattr(structure_analysis, "inconsistency", structure_error);
        co_return failed_regression_review(structure_error, structure_error);
    }
    attr("materialize_structure_analysis_artifacts")(workspace_path, structure_analysis);
    attr("materialize_failure_analysis_artifacts")(workspace_path, data.attr("failure_analysis"));
    open_to_commands(workspace_path);

    // The prompt shows the anchor review's analysis; a rebuilt one reaches the reviewer through the
    // artifacts.
    nb::object prompt = attr("_build_review_regression_prompt")(data);
    nb::object review_result = co_await attr("_run_review_regression_agent")(
        "workspace_path"_a = workspace_path, "prompt"_a = prompt, "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
    nb::object parse_error = review_result.attr("parse_error");
    if (truthy(parse_error)) co_return failed_regression_review(parse_error);

    nb::object review = review_result.attr("review");
    if (review.attr("status").equal(nb::str("reviewed"))) {
        if (!truthy(review.attr("mechanism_verdict")))
            co_return failed_regression_review(nb::str("review output is missing mechanism_verdict"));
        if (!truthy(review.attr("capability_authenticity")))
            co_return failed_regression_review(nb::str("review output is missing capability_authenticity"));
    }
    co_return review;
}

Task review_regression(nb::object data) {
    nb::object edited_snapshot = deep_copy(data.attr("new_code_snapshot"));
    std::optional<Workspace> ws;
    nb::object output;
    try {
        ws.emplace("kesmo-opt-review-regression-");
        output = co_await regression_review_block(data, edited_snapshot, ws->path());
        ws->remove();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = workspace_failure(ws, e);
        output = failed_regression_review(py_str(exc));
    }
    co_return output;
}

Registration reg(kOrderReviewRegression, [](nb::module_ &m) {
    def_coroutine(m, "review_regression", review_regression, nb::arg("data").none(),
                  "Final review of a candidate change on its anchor runs and the selected regression\n"
                  "environments. Returns a ReviewRegressionOutputSchema with the status \"reviewed\" or\n"
                  "\"review_failed\".");
});

}  // namespace
}  // namespace kesmo::apis
