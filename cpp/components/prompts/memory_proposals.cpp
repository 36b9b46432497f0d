// The anchor review's memory update proposals as nine lines per proposal, for the regression reviewer.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;
using evidence::detail::take;

nb::str serialize_memory_proposals(nb::handle proposals) {
    // None and an empty list both give the text "None", so the reader of the prompt sees an
    // explicit statement instead of an empty section.
    int truth = PyObject_IsTrue(proposals.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::str("None");
    nb::handle empty = evidence::detail::names().empty;
    Writer w;
    Py_ssize_t index = 0;
    nb::object it = take(PyObject_GetIter(proposals.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object p = nb::steal(raw);
        if (index > 0) w.ascii("\n");
        // The index is raised while it is written. For the first proposal it is 0 at the test
        // above, so no line break is added, and 1 is printed; the second sees 1, adds the break
        // and prints 2.
        w.ascii("- proposal ").number(++index).ascii(": scope=`");
        // The default applies only when the attribute is missing. A stored None is still written
        // as "None", unlike the fields read with text_attr, where None becomes empty text.
        put(w, attr_or(p, "scope", empty));
        w.ascii("` id=`");
        put(w, attr_or(p, "id", Py_None));
        w.ascii("` should_write=`");
        // Truth decides the output, so a stored 1 is written as True, and a missing field as
        // False.
        put_bool(w, attr_or(p, "should_write", Py_False));
        w.ascii("`\n  target_section=`");
        put(w, attr_or(p, "target_section", empty));
        w.ascii("` planning_use=`");
        put_capped(w, text_attr(p, "planning_use"), 160);
        w.ascii("`\n  lesson_type=`");
        put(w, attr_or(p, "lesson_type", empty));
        w.ascii("` memory_kind=`");
        put(w, attr_or(p, "memory_kind", empty));
        w.ascii("` novelty=`");
        put(w, attr_or(p, "novelty", empty));
        w.ascii("` evidence_strength=`");
        put(w, attr_or(p, "evidence_strength", empty));
        w.ascii("`\n  rationale=`");
        // The label is shorter than the field name: the value comes from routing_rationale, not
        // from an attribute called rationale.
        put_capped(w, text_attr(p, "routing_rationale"), 220);
        w.ascii("`\n  generalization_rationale=`");
        put_capped(w, text_attr(p, "generalization_rationale"), 220);
        w.ascii("`\n  supersedes_or_refines=`");
        put_capped(w, text_attr(p, "supersedes_or_refines"), 160);
        w.ascii("`\n  guidance_claim=`");
        put_capped(w, text_attr(p, "guidance_claim"), 220);
        w.ascii("`\n  bullets=`");
        // A missing or None list leaves the backticks empty. The join is Python's own, so an item
        // that is not a str raises TypeError, and the joined text has no cap.
        put_joined(w, list_attr(p, "summary_bullets"), "; ");
        w.ascii("`\n  evidence=`");
        put_capped(w, text_attr(p, "evidence_entry"), 220);
        w.ascii("`");
    }
    // Tells an iterator that failed from one that ended; otherwise a cut-off list would be
    // returned as complete.
    if (PyErr_Occurred()) throw nb::python_error();
    return w.finish();
}

namespace {

Registration reg(components::kOrderPromptSerializers + slot::kMemoryProposals, [](nb::module_ &m) {
    def_function(m, "_serialize_memory_proposals", &serialize_memory_proposals, nb::arg("proposals").none());
});

}  // namespace

}  // namespace kesmo::prompts
