// Code-diff artifacts of a review: the original code under `.kesmo_optimizer/original_code/` and one unified
// diff per changed file in `.kesmo_optimizer/code_diff.md`.
#include "components/artifacts/common.hpp"
#include "components/frame.hpp"
#include "components/late_bound.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::artifacts {

namespace {

// path -> file entry, in file order (a later entry of the same path wins).
nb::dict file_index(nb::handle snapshot) {
    // A dict keeps the position of a key's first insertion but the value of its last. Entries
    // without a `path` share the key "", so only the last of them survives.
    nb::dict index;
    nb::object files = getattr_or(snapshot, "files", nb::none());
    if (!truthy(files)) return index;
    nb::str empty("");
    for (nb::handle entry : files) {
        nb::object path = getattr_or(entry, "path", empty);
        if (PyDict_SetItem(index.ptr(), path.ptr(), entry.ptr()) < 0) raise_python_error();
    }
    return index;
}

// The file text of an entry: "" for none or a falsy content, a str unchanged, anything else `str()`.
nb::object file_text(PyObject *entry) {
    // A null entry means the path exists in one snapshot only. Its "" makes the diff show the
    // other side's lines as all added or all removed.
    nb::str empty("");
    if (!entry) return empty;
    nb::object content = getattr_or(entry, "content", empty);
    if (!truthy(content)) return empty;
    if (PyUnicode_Check(content.ptr())) return content;
    return py_str(content);
}

// Walks the union of both snapshots' paths. With a and b before, b and c after, the paths are a,
// b, c: a shows removals, c additions, and b is left out when its text is the same.
Doc render(nb::handle original_snapshot, nb::handle new_snapshot) {
    nb::dict before = file_index(original_snapshot), after = file_index(new_snapshot);
    nb::object paths = take(PySet_New(before.ptr()));
    for (auto [path, entry] : after)
        if (PySet_Add(paths.ptr(), path.ptr()) < 0) raise_python_error();
    nb::object sorted = take(PySequence_List(paths.ptr()));
    // A set has no dependable order, so sorting is what makes the document repeatable. It uses
    // Python's own comparison, which raises for paths of types that can't be ordered, such as a
    // str and None.
    if (PyList_Sort(sorted.ptr()) < 0) raise_python_error();

    Doc doc;
    doc.add("# Code Diff\n\n");
    bool any_section = false;
    for (nb::handle path : sorted) {
        // A null result means either "absent" or "lookup failed", and only the pending error tells
        // them apart. The pointers are borrowed; `before` and `after` keep the entries alive
        // through the loop.
        PyObject *a = PyDict_GetItemWithError(before.ptr(), path.ptr());
        if (!a && PyErr_Occurred()) raise_python_error();
        PyObject *b = PyDict_GetItemWithError(after.ptr(), path.ptr());
        if (!b && PyErr_Occurred()) raise_python_error();
        nb::object ta = file_text(a), tb = file_text(b);
        // Equality skips a path only when both sides have it. An empty file that was added has ""
        // on both sides and would otherwise vanish from the record.
        if (a && b) {
            int same = PyObject_RichCompareBool(ta.ptr(), tb.ptr(), Py_EQ);
            if (same < 0) raise_python_error();
            if (same) continue;
        }
        any_section = true;
        doc.add("## ").str(path).add("\n\n");
        // Remembers the length before the opening fence, so the fence can be cut off again when
        // the diff yields no lines, as for an added empty file.
        size_t mark = doc.text().size();
        doc.add("```diff\n");
        if (unified_diff_lines(ta, tb, path, doc)) {
            doc.add("```\n\n");
        } else {
            doc.text().resize(mark);
            doc.add("No textual diff available.\n\n");
        }
    }
    if (!any_section) doc.add("No file content changes recorded.\n\n");
    doc.rstrip();
    doc.add("\n");
    return doc;
}

// Only Python callers need a str; the writer below passes the `Doc` on directly and is spared
// decoding and encoding it again.
nb::str render_code_diff_markdown(nb::handle original_snapshot, nb::handle new_snapshot) {
    return render(original_snapshot, new_snapshot).to_str();
}

void materialize_review_code_artifacts(nb::handle workspace_path, nb::handle original_snapshot,
                                       nb::handle new_snapshot) {
    using components::Name;
    fs::path artifact_root = workspace_root(workspace_path) / kArtifactDirName;
    make_dirs(artifact_root);
    // Runs before the diff is rendered, so an error here leaves an earlier `code_diff.md`
    // untouched. The callable is looked up on each call and takes a `pathlib.Path`, hence the
    // conversion.
    components::current(Name::MaterializeCodeSnapshot)(original_snapshot,
                                                       path_object(artifact_root / "original_code"));
    // A replaced renderer supplies the whole text, and `render` is not used at all. Its result can
    // be any object, so it goes through `write_str`, which accepts only a str.
    if (nb::object f = components::substituted(Name::RenderCodeDiffMarkdown); f.is_valid()) {
        nb::object text = f(original_snapshot, new_snapshot);
        write_str(artifact_root / "code_diff.md", text);
        return;
    }
    Doc doc = render(original_snapshot, new_snapshot);
    write_text(artifact_root / "code_diff.md", doc);
}

void add_functions(nb::module_ &m) {
    using nb::arg;
    def_function(m, "_render_code_diff_markdown", &render_code_diff_markdown, arg("original_snapshot").none(),
                 arg("new_snapshot").none());
    // The snapshots are keyword-only, so a caller can't swap the original and the new one by
    // position.
    def_function(m, "materialize_review_code_artifacts", &materialize_review_code_artifacts,
                 arg("workspace_path").none(), nb::kw_only(), arg("original_snapshot").none(),
                 arg("new_snapshot").none());
}

Registration reg(components::kOrderArtifacts + 1, &add_functions);

}  // namespace
}  // namespace kesmo::artifacts
