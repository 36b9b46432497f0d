// The structure-analysis and failure-analysis blocks and the grounded-notes list.
#include "components/evidence/common.hpp"

namespace kesmo::evidence {

using namespace detail;

namespace {

// The name is both the attribute read and the tag written. The flag matters just for a missing
// attribute: it picks an empty list or an empty str as the default.
struct Field {
    const char *name;
    bool is_list;
};

// None gives the shared placeholder text without tags. Otherwise the fields come out in table
// order, one element after another, each starting on a new line inside the root element.
nb::str analysis_block(nb::handle analysis, const char *root, const Field *fields, size_t count) {
    if (analysis.is_none()) return nb::borrow<nb::str>(names().none_text);
    Writer w;
    w.ascii("<").ascii(root).ascii(">");
    for (size_t i = 0; i < count; ++i) {
        nb::object key = take(PyUnicode_InternFromString(fields[i].name));
        PyObject *res = nullptr;
        // Returns 1 when found, 0 when the attribute is missing, with no exception set, and -1 for
        // other errors. A property that raises something other than AttributeError therefore
        // propagates instead of turning into a default.
        int rc = _PyObject_LookupAttr(analysis.ptr(), key.ptr(), &res);
        if (rc < 0) throw nb::python_error();
        // A present attribute is used even when it is None, which prints as None. A missing list
        // field prints as [] and a missing text field as an empty element.
        nb::object v = rc                  ? nb::steal(res)
                       : fields[i].is_list ? take(PyList_New(0))
                                           : nb::borrow(names().empty);
        w.ascii("\n<").ascii(fields[i].name).ascii(">").value(v).ascii("</").ascii(fields[i].name).ascii(">");
    }
    w.ascii("\n</").ascii(root).ascii(">");
    return w.finish();
}

// The order here is the order in the output.
constexpr Field kStructureFields[] = {
    {"summary", false},
    {"agent_identity", false},
    {"active_runtime_path", false},
    {"active_path_basis", true},
    {"in_path_files_or_areas", true},
    {"agent_core_paths", true},
    {"runtime_boundary_paths", true},
    {"capability_bypass_risks", true},
    {"allowed_solution_classes", true},
    {"disallowed_solution_classes", true},
};

constexpr Field kFailureFields[] = {
    {"diagnosed_issue_summary", false}, {"mechanism_class", false},         {"evidence_highlights", true},
    {"recommended_constraints", true},  {"grounded_external_notes", true},
};

}  // namespace

nb::str serialize_structure_analysis(nb::handle structure_analysis) {
    return analysis_block(structure_analysis, "structure_analysis", kStructureFields,
                          std::size(kStructureFields));
}

nb::str serialize_failure_analysis(nb::handle analysis) {
    return analysis_block(analysis, "failure_analysis", kFailureFields, std::size(kFailureFields));
}

nb::str serialize_grounded_external_notes(nb::handle notes) {
    nb::str none_text = nb::borrow<nb::str>(names().none_text);
    // None and an empty list stop here. A generator counts as true even if it yields nothing,
    // which is why the flag below is needed as well.
    int truth = PyObject_IsTrue(notes.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return none_text;
    Writer w;
    bool any = false;
    nb::object it = take(PyObject_GetIter(notes.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object note = nb::steal(raw);
        // An exact str is tested directly. Other objects go through their own strip method, so a
        // subclass override counts and an object without one raises AttributeError.
        bool blank = PyUnicode_CheckExact(note.ptr()) ? is_blank(note)
                                                      : [&] {
                                                            nb::object s = take(PyObject_CallMethodNoArgs(
                                                                note.ptr(), names().strip));
                                                            int t = PyObject_IsTrue(s.ptr());
                                                            if (t < 0) throw nb::python_error();
                                                            return t == 0;
                                                        }();
        if (blank) continue;
        if (any) w.ascii("\n");
        any = true;
        // The note is written unstripped, cut at 240 characters. Notes "a", "  " and "b" give "-
        // a\n- b", since a blank note adds neither a bullet nor a newline.
        w.ascii("- ").formatted(call_truncate_text(note, 240));
    }
    // PyIter_Next returns null both at the end and on error; this check tells them apart, so a
    // failing iterator doesn't pass for a short list.
    if (PyErr_Occurred()) throw nb::python_error();
    if (!any) return none_text;
    return w.finish();
}

}  // namespace kesmo::evidence
