// Run artifacts: per list of run records, a run list index, one Markdown document and one raw JSON run
// result per run, under `.kesmo_optimizer/`.
#include <string>

#include "components/artifacts/common.hpp"
#include "components/evidence/evidence.hpp"
#include "components/frame.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::artifacts {

namespace {

// A value line: label, then the value between backticks.
void value_line(Doc &doc, std::string_view label, nb::handle text) {
    doc.add(label).add("`").add(text).add("`\n");
}

void plain_line(Doc &doc, std::string_view label, nb::handle value) {
    doc.add(label).add("`").str(value).add("`\n");
}

// The run document of one run summary.
void render_run_document(Doc &doc, nb::handle summary, nb::handle index) {
    using evidence::value_for_prompt;
    doc.add("# Run ").str(index).add("\n\n");
    plain_line(doc, "- Tag: ", item(summary, "tag"));
    plain_line(doc, "- Score: ", item(summary, "score"));
    plain_line(doc, "- Learning environment: ", item(summary, "learning_environment_path"));
    nb::object tags = py_join(", ", item(summary, "environment_tags"));
    if (PyUnicode_GET_LENGTH(tags.ptr()) == 0) tags = nb::str("(none)");
    value_line(doc, "- Environment tags: ", tags);
    doc.add("\n## Behavior\n\n");
    value_line(doc, "- Symptom summary: ", value_for_prompt(item(summary, "symptom_summary")));
    value_line(doc, "- Simulation input: ", value_for_prompt(item(summary, "simulation_input")));
    value_line(doc, "- Final agent output: ", value_for_prompt(item(summary, "final_agent_output")));
    value_line(doc, "- Failure: ", value_for_prompt(item(summary, "failure")));
    doc.add("\n## Evaluator Results\n\n");
    nb::object evaluators = item(summary, "normalized_evaluators");
    if (truthy(evaluators)) {
        for (nb::handle ev : evaluators) {
            doc.add("- id=`").add(value_for_prompt(item(ev, "evaluator_id")));
            doc.add("`, score=`").add(value_for_prompt(item(ev, "score")));
            doc.add("`, feedback=`").add(value_for_prompt(item(ev, "feedback")));
            doc.add("`, execution_error=`").add(value_for_prompt(item(ev, "execution_error"))).add("`\n");
        }
    } else {
        doc.add("- None\n");
    }
    doc.add("\n## Execution Summary\n\n");
    value_line(doc, "- Component traces: ", value_for_prompt(item(summary, "component_trace_summary")));
    value_line(doc, "- Usage: ", value_for_prompt(item(summary, "usage_summary")));
}

nb::str render_run_summary_markdown(nb::handle run, nb::handle index) {
    Doc doc;
    render_run_document(doc, evidence::normalize_run_summary(run), index);
    return doc.to_str();
}

void materialize_run_artifacts(nb::handle workspace_path, nb::handle runs, nb::str root_name, nb::str heading,
                               nb::str index_filename) {
    fs::path artifact_root = workspace_root(workspace_path) / kArtifactDirName;
    fs::path runs_dir = artifact_root / str_to_path(root_name);
    make_dirs(runs_dir);
    Doc index;
    index.add("# ").add(heading).add("\n\n");
    long n = 0;
    for (nb::handle run : runs) {
        ++n;
        nb::dict summary = evidence::normalize_run_summary(run);
        std::string number = std::to_string(n);
        std::string summary_filename = number + "-summary.md", raw_filename = number + "-run_result.json";
        index.add("## Run ").add(number).add("\n\n");
        plain_line(index, "- Tag: ", item(summary, "tag"));
        plain_line(index, "- Score: ", item(summary, "score"));
        plain_line(index, "- Learning environment: ", item(summary, "learning_environment_path"));
        index.add("- Files: `").add(root_name).add("/").add(summary_filename);
        index.add("`, `").add(root_name).add("/").add(raw_filename).add("`\n\n");

        Doc document;
        render_run_document(document, summary, nb::int_(n));
        write_text(runs_dir / summary_filename, document);
        // The JSON text is made before its file is opened: a value JSON cannot hold leaves no file behind.
        std::string raw = json_text(item(summary, "run_result"));
        write_text(runs_dir / raw_filename, raw);
    }
    index.rstrip();
    index.add("\n");
    write_text(artifact_root / str_to_path(index_filename), index);
}

void materialize_explore_run_artifacts(nb::handle workspace_path, nb::handle runs) {
    materialize_run_artifacts(workspace_path, runs, nb::str("runs"), nb::str("Explore Run Summaries"),
                              nb::str("run_summaries.md"));
}

void materialize_review_anchor_run_artifacts(nb::handle workspace_path, nb::handle runs_before,
                                             nb::handle runs_after) {
    materialize_run_artifacts(workspace_path, runs_before, nb::str("runs_before"),
                              nb::str("Review Anchor Runs Before"), nb::str("runs_before.md"));
    materialize_run_artifacts(workspace_path, runs_after, nb::str("runs_after"),
                              nb::str("Review Anchor Runs After"), nb::str("runs_after.md"));
}

void materialize_review_regression_run_artifacts(nb::handle workspace_path, nb::handle anchor_runs_before,
                                                 nb::handle anchor_runs_after,
                                                 nb::handle regression_runs_before,
                                                 nb::handle regression_runs_after) {
    materialize_review_anchor_run_artifacts(workspace_path, anchor_runs_before, anchor_runs_after);
    materialize_run_artifacts(workspace_path, regression_runs_before, nb::str("regression_runs_before"),
                              nb::str("Regression Review Runs Before"), nb::str("regression_runs_before.md"));
    materialize_run_artifacts(workspace_path, regression_runs_after, nb::str("regression_runs_after"),
                              nb::str("Regression Review Runs After"), nb::str("regression_runs_after.md"));
}

void add_functions(nb::module_ &m) {
    using nb::arg;
    m.def("_render_run_summary_markdown", &render_run_summary_markdown, arg("run").none(), nb::kw_only(),
          arg("index").none());
    m.def("_materialize_run_artifacts", &materialize_run_artifacts, arg("workspace_path").none(),
          arg("runs").none(), nb::kw_only(), arg("root_name"), arg("heading"), arg("index_filename"));
    m.def("materialize_explore_run_artifacts", &materialize_explore_run_artifacts,
          arg("workspace_path").none(), arg("runs").none());
    m.def("materialize_review_anchor_run_artifacts", &materialize_review_anchor_run_artifacts,
          arg("workspace_path").none(), nb::kw_only(), arg("runs_before").none(), arg("runs_after").none());
    m.def("materialize_review_regression_run_artifacts", &materialize_review_regression_run_artifacts,
          arg("workspace_path").none(), nb::kw_only(), arg("anchor_runs_before").none(),
          arg("anchor_runs_after").none(), arg("regression_runs_before").none(),
          arg("regression_runs_after").none());
}

Registration reg(components::kOrderArtifacts, &add_functions);

}  // namespace
}  // namespace kesmo::artifacts
