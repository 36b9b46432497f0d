// `explore`: one optimization turn. Structure analysis, failure analysis and diagnosis by three agents, the
// change by the editing agent in a mirrored workspace, the edited code read back, and the simulator check
// where the plan or the edit touches the simulator. Every outcome is an `ExploreOutputSchema`; only errors
// before the workspace exists, and stops that are not ordinary errors, reach the host.
#include <initializer_list>
#include <optional>
#include <utility>

#include "apis/apis.hpp"
#include "apis/simulator_process.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

using namespace nb::literals;

using Field = std::pair<const char *, nb::handle>;

// An `ExploreOutputSchema` with exactly the given fields; the others keep their defaults.
nb::object explore_output(std::initializer_list<Field> fields) {
    // The fields hold borrowed handles. Temporaries such as `nb::str("planner_failed")` live until
    // the end of the calling expression, which covers the building of the record; a list kept for
    // longer would dangle.
    return make_record("ExploreOutputSchema", fields);
}

// A fixed text followed by a value in its text form.
nb::str joined(const char *text, nb::handle value) {
    // `PyUnicode_Concat` accepts only text objects, hence the conversion of `value`, and it
    // returns a new reference that the result takes over.
    PyObject *r = PyUnicode_Concat(nb::str(text).ptr(), py_str(value).ptr());
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

// `passed, reason = value`, with the interpreter's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    // Any iterable will do, not just a tuple, and it is read to its end before its items are
    // counted.
    PyObject *t = PySequence_Tuple(value.ptr());
    if (!t) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            // For None the text reads "cannot unpack non-iterable NoneType object".
            raise(PyExc_TypeError,
                  "cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
        }
        raise_python_error();
    }
    nb::tuple items = nb::steal<nb::tuple>(t);
    size_t n = nb::len(items);
    // Three items raise here; a single one raises the next error, ending in "(expected 2, got 1)".
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {nb::borrow(items[0]), nb::borrow(items[1])};
}

// The value of a file entry's status (an enumeration member's value, or the status as it is).
nb::object status_value(nb::handle entry) {
    // Accepting both forms lets the status tests below compare with plain words whether the
    // snapshot holds enumeration members or texts.
    nb::object status = entry.attr("status");
    return hasattr(status, "value") ? nb::object(status.attr("value")) : status;
}

// Some file of the snapshot has a status whose value is not "unchanged" (stops at the first).
bool snapshot_has_changes(nb::handle snapshot) {
    // Added, modified and deleted files all count, since only "unchanged" is excluded. A snapshot
    // without files gives false, which `explore` reports as "no_change".
    for (nb::handle entry : snapshot.attr("files"))
        if (!equals(status_value(entry), "unchanged")) return true;
    return false;
}

// Must name the same file as the path that `explore` assembles part by part for the workspace:
// this form is matched against snapshot entries, the other one is looked up on disk.
constexpr const char *kCheckScript = ".kesmo/simulator/check.sh";

// The snapshot has a file at exactly `path` that it does not list as deleted.
bool holds_file(nb::handle snapshot, const char *path) {
    // An entry listed as deleted does not end the search, so a later live entry with the same path
    // still counts.
    for (nb::handle entry : snapshot.attr("files")) {
        if (equals(entry.attr("path"), path) && !equals(status_value(entry), "deleted")) return true;
    }
    return false;
}

// `data` is taken by value so that the coroutine frame holds its own reference across the awaits;
// a reference parameter could dangle once the caller has returned.
Task explore(nb::object data) {
    // Before the workspace block: an error here reaches the host, and no directory exists yet.
    nb::object original_snapshot = deep_copy(data.attr("code_snapshot"));
    nb::object structure_analysis_prompt = attr("_build_explore_structure_analysis_prompt")(data);

    // Declared outside the try so that the handler can see both: `ws` is still empty there when
    // creating the directory was what failed, and `output` is returned after either path.
    std::optional<Workspace> ws;
    nb::object output;
    try {
        ws.emplace("kesmo-opt-explore-");
        nb::object workspace_path = ws->path();
        nb::str empty("");

        // These three calls fill the workspace before the first agent starts, and permissions are
        // opened only after the last of them, so that everything written is covered.
        attr("materialize_code_snapshot")(original_snapshot, workspace_path);
        attr("materialize_explore_run_artifacts")(workspace_path, data.attr("runs"));
        attr("materialize_grounding_artifacts")(
            workspace_path, "simulator_grounding"_a = data.attr("simulator_grounding"),
            "active_environment_summaries"_a = data.attr("active_environment_summaries"),
            "active_environment_documents"_a = data.attr("active_environment_documents"));
        open_to_commands(workspace_path);

        // The loop body runs once. Each early outcome sets `output` and breaks, so every result,
        // failed or applied, meets at the one `ws->remove()` below; a `co_return` in here would
        // bypass the rule that a failed removal replaces the result.
        do {
            // Structure analysis: written before it is tested, so a failed answer's record is written too.
            nb::object structure_analysis_result = co_await attr("_run_structure_analysis_agent")(
                "workspace_path"_a = workspace_path, "prompt"_a = structure_analysis_prompt,
                "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
            nb::object structure_analysis = structure_analysis_result.attr("structure_analysis");
            attr("materialize_structure_analysis_artifacts")(workspace_path, structure_analysis);
            nb::object parse_error = structure_analysis_result.attr("parse_error");
            if (truthy(parse_error)) {
                // Every failure outcome carries `original_snapshot`, so a caller that stores the
                // returned snapshot never picks up a half-made edit.
                output = explore_output({{"new_code_snapshot", original_snapshot},
                                         {"status", nb::str("planner_failed")},
                                         {"failure_reason", parse_error},
                                         {"structure_analysis", structure_analysis},
                                         {"change_summary", empty}});
                break;
            }
            // Run only on an answer that parsed, so a parse error is reported as such and not as a
            // missing field.
            nb::object structure_error = attr("_structure_analysis_semantic_error")(structure_analysis);
            if (truthy(structure_error)) {
                // Set before the outcome is built, so the analysis returned to the host carries
                // the same text as `failure_reason`. The artifact files were written earlier,
                // without it.
                structure_analysis.attr("inconsistency") = structure_error;
                output = explore_output({{"new_code_snapshot", original_snapshot},
                                         {"status", nb::str("planner_failed")},
                                         {"failure_reason", structure_error},
                                         {"structure_analysis", structure_analysis},
                                         {"change_summary", empty}});
                break;
            }

            // Failure analysis: no workspace for this agent.
            nb::object failure_analysis_prompt =
                attr("_build_failure_analysis_prompt")(data, structure_analysis);
            nb::object failure_analysis_result = co_await attr("_run_failure_analysis_agent")(
                "prompt"_a = failure_analysis_prompt, "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
            nb::object failure_analysis = failure_analysis_result.attr("analysis");
            attr("materialize_failure_analysis_artifacts")(workspace_path, failure_analysis);
            // Covers the structure analysis files as well, which were written after the first
            // call. Nothing needed them open until now, because the failure analysis agent gets no
            // workspace; the diagnosis agent, next in line, does.
            open_to_commands(workspace_path);
            parse_error = failure_analysis_result.attr("parse_error");
            if (truthy(parse_error)) {
                // Unlike an unreadable structure analysis, this ends as "no_change", not
                // "planner_failed". A parse error "bad JSON" gives the reason "insufficient
                // grounding: bad JSON".
                output = explore_output({{"new_code_snapshot", original_snapshot},
                                         {"status", nb::str("no_change")},
                                         {"failure_reason", joined("insufficient grounding: ", parse_error)},
                                         {"structure_analysis", structure_analysis},
                                         {"failure_analysis", failure_analysis},
                                         {"change_summary", empty}});
                break;
            }

            // Diagnosis: back-filled before its parse error is looked at.
            nb::object diagnosis_prompt =
                attr("_build_explore_diagnosis_prompt")(data, structure_analysis, failure_analysis);
            nb::object diagnosis_result = co_await attr("_run_explore_diagnosis_agent")(
                "workspace_path"_a = workspace_path, "prompt"_a = diagnosis_prompt,
                "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
            // The back-fill has to come before the semantic check, which rejects empty targeting
            // and missing rationales that the back-fill can supply. It changes the record in
            // place, so a diagnosis returned with a parse error is filled in too.
            nb::object diagnosis =
                attr("_backfill_diagnosis_batch_targeting")(data, diagnosis_result.attr("diagnosis"));
            parse_error = diagnosis_result.attr("parse_error");
            if (truthy(parse_error)) {
                output =
                    explore_output({{"new_code_snapshot", original_snapshot},
                                    {"status", nb::str("no_change")},
                                    {"failure_reason", joined("no viable plan identified: ", parse_error)},
                                    {"structure_analysis", structure_analysis},
                                    {"failure_analysis", failure_analysis},
                                    {"diagnosis", diagnosis},
                                    {"change_summary", empty}});
                break;
            }
            nb::object diagnosis_error = attr("_diagnosis_semantic_error")(data, diagnosis);
            if (truthy(diagnosis_error)) {
                // As with the structure analysis, the record itself keeps the failing rule, next
                // to the outcome's `failure_reason`.
                diagnosis.attr("inconsistency") = diagnosis_error;
                output = explore_output({{"new_code_snapshot", original_snapshot},
                                         {"status", nb::str("planner_failed")},
                                         {"failure_reason", diagnosis_error},
                                         {"structure_analysis", structure_analysis},
                                         {"failure_analysis", failure_analysis},
                                         {"diagnosis", diagnosis},
                                         {"change_summary", empty}});
                break;
            }
            // Tested after the semantic check, which lets a missing plan through only with a
            // non-blank issue summary; that is why the summary can serve as the reason here.
            if (diagnosis.attr("chosen_plan").is_none()) {
                output =
                    explore_output({{"new_code_snapshot", original_snapshot},
                                    {"status", nb::str("no_change")},
                                    {"failure_reason", stripped(diagnosis.attr("diagnosed_issue_summary"))},
                                    {"structure_analysis", structure_analysis},
                                    {"failure_analysis", failure_analysis},
                                    {"diagnosis", diagnosis},
                                    {"change_summary", empty}});
                break;
            }

            // The edit: an error of this one await is the editor's failure, not the planner's.
            nb::object implementation_prompt = attr("_build_explore_implementation_prompt")(
                data, diagnosis, structure_analysis, failure_analysis);
            nb::object change_summary;
            // An optional, not a plain text: an exception may have an empty message, and the edit
            // must still count as failed then.
            std::optional<nb::str> editor_error;
            try {
                change_summary = co_await attr("_run_editing_agent")(
                    "workspace_path"_a = workspace_path, "prompt"_a = implementation_prompt,
                    "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
            } catch (nb::python_error &e) {
                // Stops such as KeyboardInterrupt travel on to the outer handler, which applies
                // the same test and lets them pass to the host.
                if (!is_exception(e)) throw;
                editor_error = error_text(e);
            }
            if (editor_error) {
                output = explore_output({{"new_code_snapshot", original_snapshot},
                                         {"status", nb::str("editor_failed")},
                                         {"failure_reason", *editor_error},
                                         {"structure_analysis", structure_analysis},
                                         {"failure_analysis", failure_analysis},
                                         {"diagnosis", diagnosis},
                                         {"change_summary", empty}});
                break;
            }

            // Read back before the simulator check runs, so files that the check script writes
            // into the workspace do not end up in the returned snapshot.
            nb::object rebuilt_snapshot =
                attr("rebuild_code_snapshot_from_workspace")(original_snapshot, workspace_path);
            bool has_changes = snapshot_has_changes(rebuilt_snapshot);
            nb::object chosen_plan = diagnosis.attr("chosen_plan");
            nb::object changed_simulator_files = attr("_snapshot_changed_simulator_files")(rebuilt_snapshot);
            bool declares_updates = truthy(chosen_plan.attr("requires_simulator_updates"));
            // Either sign is enough: a plan that declares no update but whose edit touched a
            // simulator file is checked, and so is a declared update that changed no file.
            bool check_required = declares_updates || truthy(changed_simulator_files);
            nb::object script = workspace_path;
            for (const char *part : {".kesmo", "simulator", "check.sh"}) {
                // Each round is the `path / part` of Python's `Path`, so the separator is left to
                // it. The new reference replaces the previous step's path in `script`.
                PyObject *joined_path = PyNumber_TrueDivide(script.ptr(), nb::str(part).ptr());
                if (!joined_path) raise_python_error();
                script = nb::steal(joined_path);
            }
            // Looks at the workspace after the edit: a script the editor has just added counts,
            // one it removed does not.
            bool check_exists = truthy(script.attr("is_file")());

            if (check_required && check_exists) {
                // Declared outside the inner block so that the scope has ended before the verdict
                // is unpacked and judged.
                nb::object verdict;
                {
                    // Cancelling this await kills the script's process group before the workspace goes.
                    check::Scope scope(str_to_path(module_attr("os", "fspath")(workspace_path)).native());
                    try {
                        // The check blocks until the script ends, so it runs in a worker thread
                        // and leaves the host's event loop free meanwhile.
                        verdict = co_await attr("asyncio").attr("to_thread")(
                            attr("_run_workspace_simulator_check"), workspace_path);
                    } catch (nb::python_error &) {
                        scope.finish();  // the check's thread has ended (with an error): nothing to kill
                        // An ordinary error of the check itself ends in the outer handler as
                        // "planner_failed" without the analyses, whereas a negative verdict below
                        // is "editor_failed" with all of them.
                        throw;
                    }
                    // Marks the normal end. A cancellation is no Python error, so it skips both
                    // `finish()` calls and leaves the scope unfinished, which is how its
                    // destructor can tell the two apart.
                    scope.finish();
                }
                auto [passed, reason] = unpack_pair(verdict);
                // The edit is dropped on a negative verdict: the original snapshot goes back even
                // though `rebuilt_snapshot` holds changes, and the editor's summary is replaced by
                // an empty text.
                if (!truthy(passed)) {
                    output = explore_output(
                        {{"new_code_snapshot", original_snapshot},
                         {"status", nb::str("editor_failed")},
                         {"failure_reason", joined("simulator compatibility check failed: ", reason)},
                         {"structure_analysis", structure_analysis},
                         {"failure_analysis", failure_analysis},
                         {"diagnosis", diagnosis},
                         {"change_summary", empty}});
                    break;
                }
            } else if (check_required && (declares_updates || holds_file(original_snapshot, kCheckScript))) {
                // Required and missing: the plan declared a simulator update, or the edit removed the script
                // that the code had (the removal itself is a changed simulator file).
                output = explore_output(
                    {{"new_code_snapshot", original_snapshot},
                     {"status", nb::str("editor_failed")},
                     {"failure_reason",
                      nb::str(
                          "simulator compatibility check required but .kesmo/simulator/check.sh is missing")},
                     {"structure_analysis", structure_analysis},
                     {"failure_analysis", failure_analysis},
                     {"diagnosis", diagnosis},
                     {"change_summary", empty}});
                break;
            }

            // Also reached without a check when the edit touched simulator files, the plan
            // declared no update and the code never had the script: there was nothing to run, and
            // the edit is accepted.
            if (has_changes) {
                output = explore_output({{"new_code_snapshot", rebuilt_snapshot},
                                         {"status", nb::str("applied")},
                                         {"failure_reason", empty},
                                         {"structure_analysis", structure_analysis},
                                         {"failure_analysis", failure_analysis},
                                         {"diagnosis", diagnosis},
                                         {"change_summary", change_summary}});
            } else {
                // The editor's own summary is kept, since it may say why nothing was changed. A
                // declared simulator update whose check failed or whose script is missing has
                // already left as "editor_failed", even with no file changed.
                output = explore_output({{"new_code_snapshot", rebuilt_snapshot},
                                         {"status", nb::str("no_change")},
                                         {"failure_reason", nb::str("editor produced no file changes")},
                                         {"structure_analysis", structure_analysis},
                                         {"failure_analysis", failure_analysis},
                                         {"diagnosis", diagnosis},
                                         {"change_summary", change_summary}});
            }
        } while (false);

        // The result is built; the directory goes before it is returned, and a failed removal replaces it.
        ws->remove();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // Must run before the outcome is built, because a failed removal supplies the error to
        // report. If the caught error came from `ws->remove()` itself, the directory is already
        // marked as removed and no second attempt is made.
        nb::object exc = workspace_failure(ws, e);
        // Overwrites whatever `output` held, so even an applied edit goes back as the original
        // snapshot when the removal fails. The analyses belong to the block that was left, so only
        // these four fields can be given.
        output = explore_output({{"new_code_snapshot", original_snapshot},
                                 {"status", nb::str("planner_failed")},
                                 {"failure_reason", py_str(exc)},
                                 {"change_summary", nb::str("")}});
    }
    co_return output;
}

void add_explore(nb::module_ &m) {
    // `.none()` lets None through the binding; the call then fails at the first attribute read,
    // before the workspace exists, so the host sees that error directly.
    def_coroutine(m, "explore", &explore, nb::arg("data").none(),
                  "One optimization turn: analyse the agent's code and runs, plan one change and make it in a\n"
                  "temporary copy of the code. Returns an ExploreOutputSchema with the new snapshot and the status\n"
                  "\"applied\", \"no_change\", \"planner_failed\" or \"editor_failed\".");
}

// The order value 40 decides where `explore` stands in the namespace, not what it can call: its
// helpers are looked up by name while it runs, so parts registered later are found as well.
Registration explore_reg(kOrderExplore, &add_explore);

}  // namespace
}  // namespace kesmo::apis
