// Run artifacts: per list of run records, a run list index, one Markdown document and one raw JSON run
// result per run, under `.kesmo_optimizer/`.
#include <string>

#include "components/artifacts/common.hpp"
#include "components/evidence/common.hpp"
#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::artifacts {

namespace {

using components::Name;
using components::substituted;
using evidence::detail::call_normalize_run_summary;

// A value line: label, then the value in plain text form between backticks.
void value_line(Doc &doc, std::string_view label, nb::handle text) {
    // The text goes in as it is, with no length cap here; a caller that wants long values cut
    // passes them through prompt_value_line instead.
    doc.add(label).add("`").str(text).add("`\n");
}

// A value line of `_value_for_prompt(value)`.
void prompt_value_line(Doc &doc, std::string_view label, nb::handle value) {
    // Goes through the module-level name, so a rebound `_value_for_prompt` also shapes these
    // lines. With the module's own function, None prints as None, a str prints without quotes and
    // other objects print as their repr, cut at the default cap.
    value_line(doc, label, evidence::detail::call_value_for_prompt(value));
}

// The run document of one run summary.
void render_run_document(Doc &doc, nb::handle summary, nb::handle index) {
    using evidence::detail::call_value_for_prompt;
    // The index is written as given: the artifact loop passes a 1-based int, while a Python caller
    // of the render function may pass another object.
    doc.add("# Run ").str(index).add("\n\n");
    // Tag, score, environment path and tags skip the prompt formatting, so they appear in full,
    // whereas the behavior fields below may be cut.
    value_line(doc, "- Tag: ", item(summary, "tag"));
    value_line(doc, "- Score: ", item(summary, "score"));
    value_line(doc, "- Learning environment: ", item(summary, "learning_environment_path"));
    // Tags "a" and "b" become "a, b". The test is on the joined text, not on the list, so an empty
    // list and a list holding one empty string both print (none) rather than an empty pair of
    // backticks.
    nb::object tags = py_join(", ", item(summary, "environment_tags"));
    if (PyUnicode_GET_LENGTH(tags.ptr()) == 0) tags = nb::str("(none)");
    value_line(doc, "- Environment tags: ", tags);
    doc.add("\n## Behavior\n\n");
    prompt_value_line(doc, "- Symptom summary: ", item(summary, "symptom_summary"));
    prompt_value_line(doc, "- Simulation input: ", item(summary, "simulation_input"));
    prompt_value_line(doc, "- Final agent output: ", item(summary, "final_agent_output"));
    prompt_value_line(doc, "- Failure: ", item(summary, "failure"));
    doc.add("\n## Evaluator Results\n\n");
    nb::object evaluators = item(summary, "normalized_evaluators");
    // None and an empty list both take the else branch, so the section keeps a line of content
    // even when no evaluator ran.
    if (truthy(evaluators)) {
        for (nb::handle ev : evaluators) {
            // One evaluator fills one list line, its four values formatted separately, so a
            // missing error shows as execution_error=`None` and a long feedback is cut without
            // affecting the score beside it.
            doc.add("- id=`").str(call_value_for_prompt(item(ev, "evaluator_id")));
            doc.add("`, score=`").str(call_value_for_prompt(item(ev, "score")));
            doc.add("`, feedback=`").str(call_value_for_prompt(item(ev, "feedback")));
            doc.add("`, execution_error=`").str(call_value_for_prompt(item(ev, "execution_error")));
            doc.add("`\n");
        }
    } else {
        doc.add("- None\n");
    }
    doc.add("\n## Execution Summary\n\n");
    prompt_value_line(doc, "- Component traces: ", item(summary, "component_trace_summary"));
    prompt_value_line(doc, "- Usage: ", item(summary, "usage_summary"));
}

// Takes a raw run and normalizes it here. The artifact loop already holds a summary and therefore
// calls render_run_document directly; a change to the document's layout belongs there, so that
// both routes give the same text.
nb::str render_run_summary_markdown(nb::handle run, nb::handle index) {
    Doc doc;
    render_run_document(doc, call_normalize_run_summary(run), index);
    return doc.to_str();
}

// Walks the runs once, so a one-pass iterator works. Run files are written as the loop goes, while
// the index grows in memory and is written at the end. An exception part way leaves the files of
// the earlier runs on disk and skips the index write.
void materialize_run_artifacts(nb::handle workspace_path, nb::handle runs, nb::str root_name, nb::str heading,
                               nb::str index_filename) {
    fs::path artifact_root = workspace_root(workspace_path) / kArtifactDirName;
    fs::path runs_dir = artifact_root / str_to_path(root_name);
    fs::path index_path = artifact_root / str_to_path(index_filename);
    // Both names are checked before the first directory is made, so a bad one leaves nothing behind.
    refuse_embedded_null(runs_dir.native());
    refuse_embedded_null(index_path.native());
    // The run directory lies below the artifact directory, so making it also provides the place
    // for the index file. This happens before the loop, so an empty run list still gets its
    // directory and an index.
    make_dirs(runs_dir);
    Doc index;
    index.add("# ").add(heading).add("\n\n");
    // Numbers start at 1 and follow the order of the list. The same number appears in the index
    // heading, the document title and both file names, which ties them together.
    long n = 0;
    for (nb::handle run : runs) {
        ++n;
        // Made once per run and shared by the index entry, the document and the JSON file, so the
        // three agree.
        nb::object summary = call_normalize_run_summary(run);
        std::string number = std::to_string(n);
        std::string summary_filename = number + "-summary.md", raw_filename = number + "-run_result.json";
        index.add("## Run ").add(number).add("\n\n");
        value_line(index, "- Tag: ", item(summary, "tag"));
        value_line(index, "- Score: ", item(summary, "score"));
        value_line(index, "- Learning environment: ", item(summary, "learning_environment_path"));
        // Paths are relative to the artifact directory, where the index itself sits. With
        // root_name "runs", run 2 is listed as `runs/2-summary.md` and `runs/2-run_result.json`.
        index.add("- Files: `").add(root_name).add("/").add(summary_filename);
        index.add("`, `").add(root_name).add("/").add(raw_filename).add("`\n\n");

        // The run document: rendered from the summary just made while `_render_run_summary_markdown` is
        // this module's own (it would make the same summary again), else by the name's function.
        if (nb::object render = substituted(Name::RenderRunSummaryMarkdown); render.is_valid()) {
            // A replacement receives the raw run, not the summary, with index by keyword, exactly
            // as a Python caller would pass them. It may normalize the run again by itself.
            write_str(runs_dir / summary_filename, render(run, nb::arg("index") = n));
        } else {
            Doc document;
            render_run_document(document, summary, nb::int_(n));
            write_text(runs_dir / summary_filename, document);
        }
        // The JSON text is made before its file is opened: a value JSON cannot hold leaves no file behind.
        std::string raw = json_text(item(summary, "run_result"));
        // The run's document is on disk by now, so a failure while making the JSON text leaves
        // that document without its JSON partner and ends the loop.
        write_text(runs_dir / raw_filename, raw);
    }
    // Each run section ends in a blank line; this trims the last one so that the file ends in a
    // single newline. With no runs, the heading line alone remains.
    index.rstrip();
    index.add("\n");
    write_text(index_path, index);
}

// `_materialize_run_artifacts(workspace_path, runs, root_name=..., heading=..., index_filename=...)`.
void call_materialize_run_artifacts(nb::handle workspace_path, nb::handle runs, const char *root_name,
                                    const char *heading, const char *index_filename) {
    // The C++ callers below come through here rather than calling the function directly, so a
    // rebound name sees their calls too. It gets the three names by keyword, matching the
    // keyword-only signature registered below, and its return value is dropped.
    if (nb::object f = substituted(Name::MaterializeRunArtifacts); f.is_valid()) {
        f(workspace_path, runs, nb::arg("root_name") = root_name, nb::arg("heading") = heading,
          nb::arg("index_filename") = index_filename);
        return;
    }
    materialize_run_artifacts(workspace_path, runs, nb::str(root_name), nb::str(heading),
                              nb::str(index_filename));
}

void materialize_explore_run_artifacts(nb::handle workspace_path, nb::handle runs) {
    call_materialize_run_artifacts(workspace_path, runs, "runs", "Explore Run Summaries", "run_summaries.md");
}

void materialize_review_anchor_run_artifacts(nb::handle workspace_path, nb::handle runs_before,
                                             nb::handle runs_after) {
    // Before and after runs go to separate directories and indexes, and numbering restarts at 1 in
    // both, so run 1 before and run 1 after don't overwrite each other. The before set is finished
    // first; if the after set fails, the before set stays complete.
    call_materialize_run_artifacts(workspace_path, runs_before, "runs_before", "Review Anchor Runs Before",
                                   "runs_before.md");
    call_materialize_run_artifacts(workspace_path, runs_after, "runs_after", "Review Anchor Runs After",
                                   "runs_after.md");
}

void materialize_review_regression_run_artifacts(nb::handle workspace_path, nb::handle anchor_runs_before,
                                                 nb::handle anchor_runs_after,
                                                 nb::handle regression_runs_before,
                                                 nb::handle regression_runs_after) {
    // The anchor part is looked up under its own name, so a replacement takes over both anchor
    // sets at once. The regression sets below are written either way, unless the anchor step
    // raises.
    if (nb::object f = substituted(Name::MaterializeReviewAnchorRunArtifacts); f.is_valid())
        f(workspace_path, nb::arg("runs_before") = anchor_runs_before,
          nb::arg("runs_after") = anchor_runs_after);
    else
        materialize_review_anchor_run_artifacts(workspace_path, anchor_runs_before, anchor_runs_after);
    // The regression_ prefix keeps these directories and index files apart from the anchor sets,
    // which share the same artifact directory.
    call_materialize_run_artifacts(workspace_path, regression_runs_before, "regression_runs_before",
                                   "Regression Review Runs Before", "regression_runs_before.md");
    call_materialize_run_artifacts(workspace_path, regression_runs_after, "regression_runs_after",
                                   "Regression Review Runs After", "regression_runs_after.md");
}

void add_functions(nb::module_ &m) {
    using nb::arg;
    // Arguments marked none() let None through the binding, leaving the function body to deal with
    // it. Those after kw_only() must be passed by name.
    def_function(m, "_render_run_summary_markdown", &render_run_summary_markdown, arg("run").none(),
                 nb::kw_only(), arg("index").none());
    // The three names are not marked none() and are typed as str, because they become path parts
    // and heading text.
    def_function(m, "_materialize_run_artifacts", &materialize_run_artifacts, arg("workspace_path").none(),
                 arg("runs").none(), nb::kw_only(), arg("root_name"), arg("heading"), arg("index_filename"));
    def_function(m, "materialize_explore_run_artifacts", &materialize_explore_run_artifacts,
                 arg("workspace_path").none(), arg("runs").none());
    def_function(m, "materialize_review_anchor_run_artifacts", &materialize_review_anchor_run_artifacts,
                 arg("workspace_path").none(), nb::kw_only(), arg("runs_before").none(),
                 arg("runs_after").none());
    def_function(m, "materialize_review_regression_run_artifacts",
                 &materialize_review_regression_run_artifacts, arg("workspace_path").none(), nb::kw_only(),
                 arg("anchor_runs_before").none(), arg("anchor_runs_after").none(),
                 arg("regression_runs_before").none(), arg("regression_runs_after").none());
}

// Constructed while the library loads, this object hands add_functions to the registry, with an
// order value that places it among the other registrations.
Registration reg(components::kOrderArtifacts, &add_functions);

}  // namespace
}  // namespace kesmo::artifacts
