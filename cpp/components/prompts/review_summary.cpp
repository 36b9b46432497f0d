// The anchor review's decision as nine "- key=`value`" lines, for the regression reviewer.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;

nb::str serialize_regression_review_summary(nb::handle review) {
    // Tested before any attribute is read, since the lookups below would otherwise fill in
    // defaults and describe a review that does not exist.
    if (review.is_none()) return nb::str("None");
    nb::handle empty = evidence::detail::names().empty;
    nb::object signals = attr_or(review, "signals", Py_None);
    Writer w;
    w.ascii("- status=`");
    put(w, attr_or(review, "status", empty));
    w.ascii("`\n- passed=`");
    // A review without this attribute counts as not passed.
    put_bool(w, attr_or(review, "passed", Py_False));
    w.ascii("`\n- notes=`");
    put_capped(w, text_attr(review, "notes"), 240);
    w.ascii("`\n- decision_summary=`");
    put_capped(w, text_attr(review, "decision_summary"), 240);
    // Each key serves as both the printed label and the attribute name. Each literal first closes
    // the backtick of the value before it, so the last value is closed only after both loops.
    for (const char *key : {"mechanism_verdict", "capability_authenticity", "acceptance_basis"}) {
        w.ascii("`\n- ").ascii(key).ascii("=`");
        put(w, attr_or(review, key, empty));
    }
    // These two lists are read from the review's signals, not from the review itself.
    for (const char *key : {"capability_shortcuts", "regression_risks"}) {
        w.ascii("`\n- ").ascii(key).ascii("=`");
        put_joined(w, list_attr(signals, key), ", ");
    }
    w.ascii("`");
    return w.finish();
}

namespace {

Registration reg(components::kOrderPromptSerializers + slot::kReviewSummary, [](nb::module_ &m) {
    def_function(m, "_serialize_regression_review_summary", &serialize_regression_review_summary,
                 nb::arg("review").none());
});

}  // namespace

}  // namespace kesmo::prompts
