// Grounding artifacts: the simulator grounding documents, the active-path summary and the environment
// documents as JSON under `.kesmo_optimizer/`, and the `grounding.md` index of them.
#include <string>
#include <vector>

#include "components/artifacts/common.hpp"
#include "components/artifacts/names.hpp"
#include "components/evidence/common.hpp"
#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::artifacts {

namespace {

using components::call_positional;
using components::Name;

// Makes "no grounding", "no such attribute" and "attribute is None" look the same to the callers.
nb::object piece(nb::handle grounding, const char *name) {
    return grounding.is_none() ? nb::none() : getattr_or(grounding, name, nb::none());
}

// The JSON file of a value (an empty map for a falsy one), with its final line feed.
void write_json(const fs::path &path, nb::handle value) {
    // A document whose contents are None or empty still gets a file, holding an empty JSON object.
    nb::object v = truthy(value) ? nb::borrow(value) : nb::object(nb::dict());
    std::string text = json_text(v);
    text.push_back('\n');
    write_text(path, text);
}

// The JSON-mode dump of the simulator summary; an object without `model_dump` gives its attribute map.
nb::object summary_dump(nb::handle summary) {
    // A None `model_dump` is treated like a missing one, so the attribute map serves both cases.
    nb::object dump_method = getattr_or(summary, "model_dump", nb::none());
    if (!dump_method.is_none()) return dump_method(nb::arg("mode") = "json");
    return getattr_or(summary, "__dict__", nb::dict());
}

nb::object joined_or_none(nb::handle items) {
    nb::str text = py_join(", ", items);
    // Tests the joined text, not the list, so [""] gives "(none)" just as [] does.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::str("(none)");
    return text;
}

// The file name of each environment document: its safe name and ".json" (`_safe_artifact_name` of its id,
// or of its path's stem, with a numbered fallback). Two documents whose names coincide would overwrite one
// file: the first keeps the name, and each later one gets "-2", "-3", ... before ".json", the first
// number that gives a name no document of the call has or was given. Every other name stays as it is.
std::vector<nb::object> environment_file_names(const std::vector<nb::object> &documents) {
    // Works in two passes: the first gives each document its natural name, the second settles
    // clashes. The result has one name per document in the same order, which the caller relies on
    // to pair them by index.
    nb::object path_type = components::current(Name::PathType);
    nb::str empty("");
    std::vector<nb::object> stems, names;
    nb::object natural = take(PySet_New(nullptr));
    long n = 0;
    for (const nb::object &document : documents) {
        ++n;
        // Counts all documents from 1, not just the unnamed ones, so a third document with no
        // usable name becomes "environment-3".
        std::string numbered = "environment-" + std::to_string(n);
        nb::object env_id = getattr_or(document, "environment_id", empty);
        if (!truthy(env_id)) env_id = empty;
        nb::object env_path = getattr_or(document, "environment_path", empty);
        if (!truthy(env_path)) env_path = nb::str(numbered.c_str());
        // The id wins over the path. Without an id, "envs/login.toml" gives "login"; without
        // either, the numbered name is its own stem.
        nb::object base = truthy(env_id) ? env_id : nb::object(path_type(env_path).attr("stem"));
        nb::str fallback(numbered.c_str());
        nb::object stem;
        // A replaced function gets `fallback` by keyword, matching the keyword-only signature of
        // `_safe_artifact_name`.
        if (nb::object f = components::substituted(Name::SafeArtifactName); f.is_valid())
            stem = f(base, nb::arg("fallback") = fallback);
        else
            stem = safe_artifact_name(base, fallback);
        stems.push_back(stem);
        names.push_back(nb::str("{}.json").format(stem));
        if (PySet_Add(natural.ptr(), names.back().ptr()) < 0) raise_python_error();
    }
    // Kept apart from `natural`, which must be complete before any number is given out. For the
    // names a, a, a-2 the second "a" finds "a-2.json" in `natural` and gets "a-3.json", so the
    // third document keeps its own name.
    nb::object taken = take(PySet_New(nullptr));
    for (size_t i = 0; i < names.size(); ++i) {
        if (contains(taken, names[i])) {
            // Ends because both sets are finite, so some number is always free.
            for (long k = 2;; ++k) {
                nb::object candidate = nb::str("{}-{}.json").format(stems[i], k);
                if (!contains(natural, candidate) && !contains(taken, candidate)) {
                    names[i] = candidate;
                    break;
                }
            }
        }
        if (PySet_Add(taken.ptr(), names[i].ptr()) < 0) raise_python_error();
    }
    return names;
}

// Writes the data files first and `grounding.md` last, so the index appears only once the files it
// lists have been written. An error on the way leaves the earlier index in place.
void materialize_grounding_artifacts(nb::handle workspace_path, nb::handle simulator_grounding,
                                     nb::handle summaries, nb::handle documents) {
    fs::path artifact_root = workspace_root(workspace_path) / kArtifactDirName;
    fs::path grounding_dir = artifact_root / "grounding", env_dir = artifact_root / "environments";
    make_dirs(grounding_dir);
    make_dirs(env_dir);
    // Computed before any JSON file is written, since both `active-path-summary.json` and the
    // index below use the same result.
    nb::object active_path = call_positional(Name::BuildActivePathSummary, build_active_path_summary,
                                             simulator_grounding, summaries);

    if (!simulator_grounding.is_none()) {
        nb::object context = piece(simulator_grounding, "learning_env_context");
        nb::object mock = piece(simulator_grounding, "mock_manifest");
        nb::object runtime = piece(simulator_grounding, "runtime_manifest");
        nb::object simulator = piece(simulator_grounding, "simulator_summary");
        // Presence depends on the document, not on its contents: one without contents still gets a
        // file with an empty object. The index applies the same None test, so the two must change
        // together.
        if (!context.is_none())
            write_json(grounding_dir / "learning-env-context.json",
                       getattr_or(context, "contents", nb::none()));
        if (!mock.is_none())
            write_json(grounding_dir / "mock-manifest.json", getattr_or(mock, "contents", nb::none()));
        if (!runtime.is_none())
            write_json(grounding_dir / "runtime-manifest.json", getattr_or(runtime, "contents", nb::none()));
        if (!simulator.is_none())
            write_json(grounding_dir / "simulator-summary.json", summary_dump(simulator));
    }
    // Stands outside the branch above, so this summary is written even when there is no simulator
    // grounding.
    write_json(grounding_dir / "active-path-summary.json", active_path);

    // Copied into a vector because the documents are needed twice, for the names and for the
    // contents, and an iterator could be walked only once.
    std::vector<nb::object> document_list;
    for (nb::handle document : documents) document_list.push_back(nb::borrow(document));
    std::vector<nb::object> file_names = environment_file_names(document_list);
    std::vector<nb::object> environment_files;
    for (size_t i = 0; i < document_list.size(); ++i) {
        nb::object contents = getattr_or(document_list[i], "contents", nb::none());
        // The file name and the index entry below come from the same string, so a renamed
        // duplicate is listed under the name it has on disk.
        write_json(env_dir / str_to_path(file_names[i]), contents);
        environment_files.push_back(nb::str("environments/{}").format(file_names[i]));
    }

    Doc doc;
    doc.add("# Optimizer Grounding\n\n");
    doc.add(
        "Optimizer-created artifacts live under `.kesmo_optimizer/`. Real project source files remain "
        "materialized at workspace-root-relative paths such as `.kesmo/simulator/src/...`.\n");
    doc.add(
        "When a grounding artifact lists a file path, inspect that path relative to the mirrored workspace "
        "root, not relative to `.kesmo_optimizer/`.\n\n");
    doc.add("## Grounding Artifacts\n\n");
    struct Piece {
        const char *attr, *label, *file;
    };
    // The paths repeat the file names written above; a change to one has to be made in the other.
    static constexpr Piece kPieces[] = {
        {"learning_env_context", "- Learning env context: ", "grounding/learning-env-context.json"},
        {"mock_manifest", "- Mock manifest: ", "grounding/mock-manifest.json"},
        {"runtime_manifest", "- Runtime manifest: ", "grounding/runtime-manifest.json"},
        {"simulator_summary", "- Filtered simulator overview: ", "grounding/simulator-summary.json"},
    };
    for (const Piece &p : kPieces) {
        // `piece` accepts a None grounding, so in that case all four lines read "missing".
        bool present = !piece(simulator_grounding, p.attr).is_none();
        doc.add(p.label).add("`").add(present ? p.file : "missing").add("`\n");
    }
    // `item` raises for an absent key, so a replaced summary function must still return a mapping
    // with each key read here.
    doc.add("- Active environment count: `").str(item(active_path, "active_environment_count")).add("`\n\n");
    doc.add("## Active Environments\n\n");
    doc.add("- Active target types: `")
        .add(joined_or_none(item(active_path, "environment_target_types")))
        .add("`\n");
    doc.add("- All end-to-end: `").str(item(active_path, "all_end_to_end")).add("`\n");
    doc.add("- Primary runtime paths: `")
        .add(joined_or_none(item(active_path, "primary_runtime_paths")))
        .add("`\n");
    doc.add("- Related component paths: `")
        .add(joined_or_none(item(active_path, "related_component_paths")))
        .add("`\n\n");
    // Truth is tested before the loop so that None or an empty list gives "- None" instead of an
    // error or an empty section.
    if (truthy(summaries)) {
        nb::str empty("");
        for (nb::handle s : summaries) {
            doc.add("- `").str(getattr_or(s, "environment_path", empty)).add("`\n");
            doc.add("  target_type=`").str(getattr_or(s, "target_type", empty));
            // The leading backquote closes the value of the line before. Each value is opened by
            // one literal and closed by the next, so these pieces can't be reordered on their own.
            doc.add("` target_import_path=`").str(getattr_or(s, "target_import_path", empty)).add("`\n");
            doc.add("  evaluator_shape=`").str(getattr_or(s, "evaluator_shape", empty));
            nb::object ids = getattr_or(s, "evaluator_ids", nb::list());
            doc.add("` evaluators=`").add(py_join(", ", ids)).add("`\n");
            nb::object input_summary =
                evidence::detail::call_truncate_text(getattr_or(s, "input_summary", empty), 200);
            doc.add("  input_summary=`").str(input_summary).add("`\n");
        }
    } else {
        doc.add("- None\n");
    }
    doc.add("\n## Local Files\n\n- Grounding directory: `grounding/`\n");
    // Uses the final names, in the order the documents were passed.
    for (const nb::object &f : environment_files) doc.add("- Environment: `").add(f).add("`\n");
    doc.rstrip();
    doc.add("\n");
    write_text(artifact_root / "grounding.md", doc);
}

void add_functions(nb::module_ &m) {
    using nb::arg;
    // `simulator_grounding` may be left out. The other two must be given by keyword, though None
    // gets past the binding for them as well.
    def_function(m, "materialize_grounding_artifacts", &materialize_grounding_artifacts,
                 arg("workspace_path").none(), nb::kw_only(), arg("simulator_grounding").none() = nb::none(),
                 arg("active_environment_summaries").none(), arg("active_environment_documents").none());
}

Registration reg(components::kOrderArtifacts + 2, &add_functions);

}  // namespace
}  // namespace kesmo::artifacts
