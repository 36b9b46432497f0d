// `review_anchor`: judges one candidate change on its anchor batch. The edited code and all the evidence go
// into a fresh mirrored workspace; the structure analyst describes the edited code, the analysis is checked,
// the anchor reviewer decides, its empty targeting is filled in and its two verdict fields are checked.
//
// Every failure inside the workspace block becomes a "review_failed" record; only an error of the snapshot
// copy (before the block) and a cancellation reach the host.
#include <optional>

#include "apis/apis.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

using namespace nb::literals;

// A failed review that names only these fields; everything else keeps the record's defaults, so none of
// the reviewer's verdicts, targeting or proposals leaks into a failure.
nb::object failed_anchor_review(nb::handle failure_reason, nb::handle inconsistency,
                                nb::handle structure_analysis) {
    nb::dict fields;
    fields["status"] = "review_failed";
    fields["failure_reason"] = failure_reason;
    if (inconsistency.is_valid()) fields["inconsistency"] = inconsistency;
    if (structure_analysis.is_valid()) fields["structure_analysis"] = structure_analysis;
    return attr("ReviewAnchorOutputSchema")(**fields);
}

// The block from the first workspace write to the returned decision.
Task anchor_review_block(nb::object data, nb::object edited_snapshot, nb::object workspace_path) {
    attr("materialize_code_snapshot")(edited_snapshot, workspace_path);
    attr("materialize_review_anchor_run_artifacts")(
        workspace_path, "runs_before"_a = data.attr("runs_before"), "runs_after"_a = data.attr("runs_after"));
    attr("materialize_review_code_artifacts")(workspace_path,
                                              "original_snapshot"_a = data.attr("original_code_snapshot"),
                                              "new_snapshot"_a = edited_snapshot);
    attr("materialize_grounding_artifacts")(
        workspace_path, "simulator_grounding"_a = data.attr("simulator_grounding"),
        "active_environment_summaries"_a = data.attr("active_environment_summaries"),
        "active_environment_documents"_a = data.attr("active_environment_documents"));
    open_to_commands(workspace_path);

    // The structure analyst sees the edited code with the runs after the change.
    nb::object structure_input = attr("ExploreInputSchema")(
        "code_snapshot"_a = edited_snapshot, "runs"_a = data.attr("runs_after"),
        "memory_context"_a = data.attr("memory_context"),
        "simulator_grounding"_a = data.attr("simulator_grounding"),
        "active_environment_summaries"_a = data.attr("active_environment_summaries"),
        "active_environment_documents"_a = data.attr("active_environment_documents"));
    nb::object structure_prompt = attr("_build_explore_structure_analysis_prompt")(structure_input);
    nb::object structure_result = co_await attr("_run_structure_analysis_agent")(
        "workspace_path"_a = workspace_path, "prompt"_a = structure_prompt,
        "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
    nb::object structure_analysis = structure_result.attr("structure_analysis");
    // Written before the parse result is looked at: an unparsable answer's record is shown too.
    attr("materialize_structure_analysis_artifacts")(workspace_path, structure_analysis);

    nb::object parse_error = structure_result.attr("parse_error");
    if (truthy(parse_error)) co_return failed_anchor_review(parse_error, parse_error, structure_analysis);

    nb::object structure_error = attr("_structure_analysis_semantic_error")(structure_analysis);
    if (truthy(structure_error)) {
        nb::setattr(structure_analysis, "inconsistency", structure_error);
        co_return failed_anchor_review(structure_error, structure_error, structure_analysis);
    }

    attr("materialize_failure_analysis_artifacts")(workspace_path, data.attr("failure_analysis"));
    open_to_commands(workspace_path);
    nb::object prompt = attr("_build_review_anchor_prompt")(data, structure_analysis);
    nb::object review_output = co_await attr("_run_review_anchor_agent")(
        "workspace_path"_a = workspace_path, "prompt"_a = prompt, "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
    review_output = attr("_backfill_review_anchor_targeting")(data, review_output);

    // The reviewer's answer template has no structure analysis: an answer without one (an empty summary,
    // exactly) carries the operation's own.
    if (review_output.attr("structure_analysis").attr("summary").equal(nb::str("")))
        nb::setattr(review_output, "structure_analysis", structure_analysis);

    if (review_output.attr("status").equal(nb::str("reviewed"))) {
        if (!truthy(review_output.attr("mechanism_verdict")))
            co_return failed_anchor_review(nb::str("review output is missing mechanism_verdict"),
                                           nb::handle(), structure_analysis);
        if (!truthy(review_output.attr("capability_authenticity")))
            co_return failed_anchor_review(nb::str("review output is missing capability_authenticity"),
                                           nb::handle(), structure_analysis);
    }
    co_return review_output;
}

Task review_anchor(nb::object data) {
    nb::object edited_snapshot = deep_copy(data.attr("new_code_snapshot"));
    std::optional<Workspace> ws;
    nb::object output;
    try {
        ws.emplace("kesmo-opt-review-anchor-");
        output = co_await anchor_review_block(data, edited_snapshot, ws->path());
        ws->remove();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = workspace_failure(ws, e);
        output = failed_anchor_review(py_str(exc), nb::handle(), nb::handle());
    }
    co_return output;
}

Registration reg(kOrderReviewAnchor, [](nb::module_ &m) {
    def_coroutine(m, "review_anchor", review_anchor, nb::arg("data").none(),
                  "Judge a candidate change on its anchor batch (the runs before and after it). Returns a\n"
                  "ReviewAnchorOutputSchema with the status \"reviewed\" or \"review_failed\".");
});

}  // namespace
}  // namespace kesmo::apis
