// The result reporter's prompt: the report instructions with the answer template, then the whole input
// record as JSON.
#include "components/frame.hpp"
#include "components/prompts/common.hpp"
#include "components/prompts/review_serializers.hpp"
#include "core/coro.hpp"
#include "core/registry.hpp"

namespace kesmo::prompts {

using namespace common;

namespace {

nb::str build_optimization_report_prompt(nb::handle data) {
    nb::str input = json_text(dump_json(data));
    Writer w;
    w.ascii("\n").str(fixed_text("b/report_instructions.txt")).ascii("\n");
    w.str(input);
    w.ascii("\n");
    return finish_stripped(w);
}

Registration reg(components::kOrderOtherPrompts + slot::kReport, [](nb::module_ &m) {
    def_function(m, "_build_optimization_report_prompt", &build_optimization_report_prompt,
                 nb::arg("data").none());
});

}  // namespace

}  // namespace kesmo::prompts
