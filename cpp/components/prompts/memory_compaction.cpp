// The memory compactor's prompt: the compaction instructions, the memory-writing policy, the answer
// template, and the compaction input as one JSON object (the unmanaged text of the document never reaches
// the compactor).
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;
using evidence::detail::check;
using evidence::detail::take;

namespace {

void set(nb::handle dict, const char *key, nb::handle value) {
    // The dict takes its own reference to the value, so callers can pass temporaries such as the
    // result of attr().
    check(PyDict_SetItemString(dict.ptr(), key, value.ptr()));
}

nb::str build_memory_compaction_prompt(nb::handle data) {
    nb::object sections = take(PyList_New(0));
    // The iterator keeps its source alive after the temporary attribute object is gone. A missing
    // attribute or a value of None raises, as there is no empty default here.
    nb::object it = take(PyObject_GetIter(data.attr("existing_managed_sections").ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object section = nb::steal(raw);
        // Each section is rebuilt with just its header and bullets, so other fields it may carry
        // stay out of the prompt.
        nb::object entry = take(PyDict_New());
        set(entry, "header", section.attr("header"));
        set(entry, "bullets", section.attr("bullets"));
        check(PyList_Append(sections.ptr(), entry.ptr()));
    }
    // PyIter_Next returns null both at the end and on an error, so without this check a failing
    // iterator would pass as a shorter list.
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object proposals = take(PyList_New(0));
    it = take(PyObject_GetIter(data.attr("new_proposals").ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object proposal = nb::steal(raw);
        // The list takes its own reference to the dumped record, so the temporary may be released
        // at the end of the statement.
        check(PyList_Append(proposals.ptr(), dump_json(proposal).ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();

    nb::object payload = take(PyDict_New());
    // A dict keeps insertion order: these eight keys come first, then the sections and the
    // proposals. Reordering them can change the JSON text the model sees.
    for (const char *key : {"scope", "id", "trigger_reasons", "document_summary", "allowed_headers",
                            "target_byte_cap", "guidance_bullet_cap", "evidence_entry_cap"})
        set(payload, key, data.attr(key));
    set(payload, "existing_managed_sections", sections);
    set(payload, "new_proposals", proposals);

    Writer w;
    w.ascii("\n").str(fixed_text("b/memory_compaction_instructions.txt")).ascii("\n\n");
    put(w, call_fixed_text(Name::MemoryWritingPolicy));
    w.ascii("\n\n").str(fixed_text("b/memory_compaction_schema.txt")).ascii("\n");
    // Text outside ASCII appears as JSON escapes, because json_text produces ASCII output only.
    w.str(json_text(payload));
    w.ascii("\n");
    return finish_stripped(w);
}

Registration reg(components::kOrderOtherPrompts + slot::kMemoryCompaction, [](nb::module_ &m) {
    def_function(m, "_build_memory_compaction_prompt", &build_memory_compaction_prompt,
                 nb::arg("data").none());
});

}  // namespace

}  // namespace kesmo::prompts
