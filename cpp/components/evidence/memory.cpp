// The skipped-file summary of a code snapshot and the optimizer memory context.
#include "components/evidence/common.hpp"

namespace kesmo::evidence {

using namespace detail;

namespace {

// Renders two parts of the prompt evidence: counts of skipped files by reason, and the optimizer
// memory as tagged blocks. The memory renderer writes the agent document, the tag documents and
// the tag records in that order, leaving out absent parts. Agent and tag documents share one
// helper for their bullet lists, which also cuts the managed sections down to a small digest
// before writing them. Missing attributes mostly fall back to a default instead of raising, and
// when there is nothing to show the result is the fixed "None" text.
nb::object attr_or_new_list(nb::handle obj, const char *name) {
    return attr_or(obj, name, take(PyList_New(0)));
}

// The list test comes first, so a tuple or another iterable counts as absent and its truth value
// is not asked for.
bool nonempty_list(nb::handle v) {
    return PyList_Check(v.ptr()) && truthy(v);
}

}  // namespace

nb::str serialize_skipped_files(nb::handle data) {
    nb::object snapshot = attr(data, "code_snapshot");
    nb::object skipped = attr(snapshot, "skipped_files");
    int truth = PyObject_IsTrue(skipped.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::borrow<nb::str>(names().none_text);

    // Stands in for the reason of an entry that has none, so such files are still counted,
    // together under one key.
    nb::object unknown = take(PyUnicode_FromString("unknown"));
    nb::object counts = take(PyDict_New());
    nb::object it = take(PyObject_GetIter(skipped.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object reason = attr_or(entry, "reason", unknown);
        // Counting under the str of the reason makes the keys texts, which the sort below can
        // compare. Reasons that print alike share one count.
        nb::object key = take(PyObject_Str(reason.ptr()));
        // The count is a borrowed reference, read before PyDict_SetItem replaces it. Null without
        // a pending error means this reason is new.
        PyObject *old = PyDict_GetItemWithError(counts.ptr(), key.ptr());
        if (!old && PyErr_Occurred()) throw nb::python_error();
        Py_ssize_t count = old ? PyLong_AsSsize_t(old) + 1 : 1;
        nb::object count_obj = take(PyLong_FromSsize_t(count));
        check(PyDict_SetItem(counts.ptr(), key.ptr(), count_obj.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();

    // Sorting makes the text independent of the order of the files: "too_large", "binary",
    // "too_large" gives "binary=1, too_large=2".
    nb::object keys = take(PyDict_Keys(counts.ptr()));
    check(PyList_Sort(keys.ptr()));
    Writer w;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject *k = PyList_GET_ITEM(keys.ptr(), i);
        if (i) w.ascii(", ");
        // The keys were taken from this same dict, so the lookup finds a count for each of them.
        w.str(k).ascii("=").number(PyLong_AsSsize_t(PyDict_GetItem(counts.ptr(), k)));
    }
    return w.finish();
}

nb::list serialize_memory_managed_sections(nb::handle sections) {
    const Names &n = names();
    nb::list out;
    // Anything but a list gives an empty digest instead of an error.
    if (!PyList_Check(sections.ptr())) return out;
    nb::object four = take(PyLong_FromLong(4));
    // The same `[:4]` slice object serves the sections here and the bullets of each section below.
    nb::object first_four = take(PySlice_New(Py_None, four.ptr(), Py_None));
    nb::object head = take(PyObject_GetItem(sections.ptr(), first_four.ptr()));
    nb::object it = take(PyObject_GetIter(head.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object section = nb::steal(raw);
        nb::object header = getattr_or(section, n.header, n.empty);
        nb::object bullets = attr_or_new_list(section, "bullets");
        // The bullets are not tested for being a list, unlike the sections: a value that cannot be
        // sliced, such as None, raises here.
        nb::object kept = take(PyObject_GetItem(bullets.ptr(), first_four.ptr()));
        nb::object digest_bullets = take(PyList_New(0));
        nb::object bit = take(PyObject_GetIter(kept.ptr()));
        while (PyObject *braw = PyIter_Next(bit.ptr())) {
            nb::object bullet = nb::steal(braw);
            nb::object text = getattr_or(bullet, n.text, n.empty);
            // A bullet without a rank keeps the key with None, so each bullet dict has the same
            // two keys.
            nb::object rank = getattr_or(bullet, n.relative_recency_rank, nb::none());
            nb::object entry = take(PyDict_New());
            check(PyDict_SetItem(entry.ptr(), n.text, text.ptr()));
            check(PyDict_SetItem(entry.ptr(), n.relative_recency_rank, rank.ptr()));
            check(PyList_Append(digest_bullets.ptr(), entry.ptr()));
        }
        // Checked before the section is added, so a failure while reading bullets is not mistaken
        // for the end of a short list.
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object entry = take(PyDict_New());
        check(PyDict_SetItem(entry.ptr(), n.header, header.ptr()));
        check(PyDict_SetItem(entry.ptr(), n.bullets, digest_bullets.ptr()));
        check(PyList_Append(out.ptr(), entry.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

namespace {

// The guidance, evidence and managed-sections lines shared by agent and tag documents.
void write_document_lists(Writer &w, nb::handle doc) {
    w.ascii("\n<latest_guidance_bullets>")
        .value(attr_or_new_list(doc, "latest_guidance_bullets"))
        .ascii("</latest_guidance_bullets>");
    w.ascii("\n<latest_evidence_bullets>")
        .value(attr_or_new_list(doc, "latest_evidence_bullets"))
        .ascii("</latest_evidence_bullets>");
    // The sections are digested before writing, so attributes other than the header, bullet text
    // and recency rank do not reach the prompt. The call goes through the module-level name.
    nb::object digest = call_serialize_memory_managed_sections(attr_or_new_list(doc, "managed_sections"));
    w.ascii("\n<managed_sections>").value(digest).ascii("</managed_sections>");
}

}  // namespace

nb::str serialize_memory_context(nb::handle memory_context) {
    if (memory_context.is_none()) return nb::borrow<nb::str>(names().none_text);
    Writer w;
    // Set once a block has been written. It decides both whether the next block needs a blank line
    // before it and whether the result is "None" at the end.
    bool any = false;

    nb::object agent = attr_or(memory_context, "agent", nb::none());
    // The agent block is written for any value but None, even if its lists are empty, whereas the
    // two list blocks below need at least one element.
    if (!agent.is_none()) {
        w.ascii("<agent_memory>");
        w.ascii("\n<path>").value(attr_or(agent, "path", nb::none())).ascii("</path>");
        write_document_lists(w, agent);
        w.ascii("\n</agent_memory>");
        any = true;
    }

    nb::object tags = attr_or(memory_context, "tags", nb::none());
    // An empty list writes no tags at all, so the prompt holds no hollow <tag_memories> block.
    if (nonempty_list(tags)) {
        if (any) w.ascii("\n\n");
        w.ascii("<tag_memories>");
        nb::object it = take(PyObject_GetIter(tags.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object doc = nb::steal(raw);
            w.ascii("\n<tag_memory>");
            w.ascii("\n<id>").value(attr_or(doc, "id", nb::none())).ascii("</id>");
            w.ascii("\n<path>").value(attr_or(doc, "path", nb::none())).ascii("</path>");
            write_document_lists(w, doc);
            w.ascii("\n</tag_memory>");
        }
        // An iteration error leaves here before the closing tag is written, and the partial text
        // is dropped with the writer.
        if (PyErr_Occurred()) throw nb::python_error();
        w.ascii("\n</tag_memories>");
        any = true;
    }

    nb::object records = attr_or(memory_context, "tag_records", nb::none());
    if (nonempty_list(records)) {
        if (any) w.ascii("\n\n");
        w.ascii("<tag_records>");
        nb::object it = take(PyObject_GetIter(records.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object record = nb::steal(raw);
            w.ascii("\n<tag_record>");
            // A record carries only a name and a description, so it does not go through
            // write_document_lists. A missing name is passed on as None, a missing description as
            // names().empty.
            w.ascii("\n<name>").value(attr_or(record, "name", nb::none())).ascii("</name>");
            w.ascii("\n<description>")
                .value(attr_or(record, "description", names().empty))
                .ascii("</description>");
            w.ascii("\n</tag_record>");
        }
        if (PyErr_Occurred()) throw nb::python_error();
        w.ascii("\n</tag_records>");
        any = true;
    }

    // A context that exists but has no agent, tags or records to show reads the same as no
    // context.
    if (!any) return nb::borrow<nb::str>(names().none_text);
    return w.finish();
}

}  // namespace kesmo::evidence
