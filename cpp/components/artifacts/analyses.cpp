// Analysis artifacts: a Markdown digest and the complete JSON record of the structure analysis and of the
// failure analysis, under `.kesmo_optimizer/`.
#include <string>

#include "components/artifacts/common.hpp"
#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::artifacts {

namespace {

// The label carries its own bullet, colon and trailing space, because `field_line` puts the value
// straight after it.
struct Field {
    const char *attr, *label;
};

// The heading carries its own "## " marks; `write_analysis` adds only the blank lines around it.
struct Section {
    const char *attr, *heading;
    bool code;  // items between backquotes
};

// A field line: the text as held, "(empty)" only for an empty one (or none); a non-text value in its
// `str()` form.
void field_line(Doc &doc, nb::handle record, const Field &f) {
    // A missing attribute raises here instead of printing a blank, so each name in the field
    // tables must exist on the record.
    nb::object value = nb::steal(PyObject_GetAttrString(record.ptr(), f.attr));
    if (!value.is_valid()) raise_python_error();
    doc.add(f.label);
    // The type check comes first because `PyUnicode_GET_LENGTH` may only be used on a str. Only
    // None and "" count as empty: a 0 or an empty list is printed as "0" or "[]".
    if (value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0))
        doc.add("(empty)");
    else
        doc.str(value);
    doc.add("\n");
}

// The digest is built whole in memory, so an attribute that fails leaves an earlier Markdown file
// as it was. The JSON is dumped only after the digest is on disk; if that dump raises, the new
// digest stands beside the old JSON file, or beside none.
void write_analysis(nb::handle workspace_path, nb::handle record, const char *title, const Field *fields,
                    size_t nfields, const Section *sections, size_t nsections, const char *stem) {
    fs::path artifact_root = workspace_root(workspace_path) / kArtifactDirName;
    make_dirs(artifact_root);
    Doc doc;
    doc.add("# ").add(title).add("\n\n");
    for (size_t i = 0; i < nfields; ++i) field_line(doc, record, fields[i]);
    for (size_t i = 0; i < nsections; ++i) {
        const Section &s = sections[i];
        doc.add("\n").add(s.heading).add("\n\n");
        nb::object items = nb::steal(PyObject_GetAttrString(record.ptr(), s.attr));
        if (!items.is_valid()) raise_python_error();
        // None and an empty collection both give "- None", so a heading is never left without a
        // line under it. Anything else is iterated: a plain str "ab" would come out as two items,
        // "a" and "b".
        if (items.is_none() || !truthy(items)) {
            doc.add("- None\n");
            continue;
        }
        for (nb::handle it : items) {
            doc.add(s.code ? "- `" : "- ").str(it).add(s.code ? "`\n" : "\n");
        }
    }
    // Trailing white space of the last item goes too, so the file ends with exactly one line feed.
    doc.rstrip();
    doc.add("\n");
    write_text(artifact_root / (std::string(stem) + ".md"), doc);

    // The JSON holds whatever the record's own dump returns, not just the attributes named in the
    // tables. A field added to the record can therefore reach the JSON without a change here, but
    // not the digest.
    nb::object dump = record.attr("model_dump")(nb::arg("mode") = "json");
    std::string text = json_text(dump);
    text.push_back('\n');
    write_text(artifact_root / (std::string(stem) + ".json"), text);
}

void materialize_structure_analysis_artifacts(nb::handle workspace_path, nb::handle structure_analysis) {
    static constexpr Field kFields[] = {
        {"summary", "- Summary: "},
        {"agent_identity", "- Agent identity: "},
        {"active_runtime_path", "- Active runtime path: "},
    };
    // Table order is the order in the file. `true` marks the sections whose items are printed
    // between backquotes.
    static constexpr Section kSections[] = {
        {"active_path_basis", "## Active Path Basis", false},
        {"in_path_files_or_areas", "## In-Path Files Or Areas", true},
        {"agent_core_paths", "## Agent Core Paths", true},
        {"runtime_boundary_paths", "## Runtime Boundary Paths", true},
        {"capability_bypass_risks", "## Capability Bypass Risks", false},
        {"allowed_solution_classes", "## Allowed Solution Classes", false},
        {"disallowed_solution_classes", "## Disallowed Solution Classes", false},
    };
    write_analysis(workspace_path, structure_analysis, "Structure Analysis", kFields, std::size(kFields),
                   kSections, std::size(kSections), "structure_analysis");
}

// Differs from the structure analysis only in its tables, title and file stem; the stem names both
// the ".md" and the ".json" file.
void materialize_failure_analysis_artifacts(nb::handle workspace_path, nb::handle failure_analysis) {
    static constexpr Field kFields[] = {
        {"diagnosed_issue_summary", "- Diagnosed issue summary: "},
        {"mechanism_class", "- Mechanism class: "},
    };
    static constexpr Section kSections[] = {
        {"evidence_highlights", "## Evidence Highlights", false},
        {"recommended_constraints", "## Recommended Constraints", false},
        {"grounded_external_notes", "## Grounded External Notes", false},
    };
    write_analysis(workspace_path, failure_analysis, "Failure Analysis", kFields, std::size(kFields),
                   kSections, std::size(kSections), "failure_analysis");
}

void add_functions(nb::module_ &m) {
    using nb::arg;
    // `.none()` lets None through the binding. A None record then raises at its first field, after
    // the artifact directory has been made.
    def_function(m, "materialize_structure_analysis_artifacts", &materialize_structure_analysis_artifacts,
                 arg("workspace_path").none(), arg("structure_analysis").none());
    def_function(m, "materialize_failure_analysis_artifacts", &materialize_failure_analysis_artifacts,
                 arg("workspace_path").none(), arg("failure_analysis").none());
}

Registration reg(components::kOrderArtifacts + 3, &add_functions);

}  // namespace
}  // namespace kesmo::artifacts
