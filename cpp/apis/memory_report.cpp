// The two operations without a workspace: `compact_memory` has the memory compactor rewrite the managed
// sections of one memory document, `report_optimization` has the result reporter write the human-facing
// report of a run's accepted changes. Each builds its prompt and runs its agent once; a failure becomes a
// "compaction_failed" record, or an all-default report that carries no error text at all.
#include "apis/apis.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

using namespace nb::literals;

Task compact_memory(nb::object data) {
    nb::object output;
    try {
        nb::object prompt = attr("_build_memory_compaction_prompt")(data);
        // The runner's record is returned as it is: the operation checks nothing of the answer.
        output = co_await attr("_run_memory_compaction_agent")("prompt"_a = prompt,
                                                               "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        output = attr("MemoryCompactionOutputSchema")("status"_a = "compaction_failed",
                                                      "failure_reason"_a = error_text(e));
    }
    co_return output;
}

Task report_optimization(nb::object data) {
    try {
        nb::object prompt = attr("_build_optimization_report_prompt")(data);
        nb::object result = co_await attr("_run_optimization_report_agent")(
            "prompt"_a = prompt, "model"_a = attr("DEFAULT_EXPLORE_MODEL"));
        // An unusable answer's record (its error in `inconsistency`) is dropped with the error.
        if (!truthy(result.attr("parse_error"))) co_return result.attr("report");
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    co_return attr("OptimizationReportOutputSchema")();
}

Registration reg_compact(kOrderCompactMemory, [](nb::module_ &m) {
    def_coroutine(m, "compact_memory", compact_memory, nb::arg("data").none(),
                  "Rewrite the managed sections of one optimizer memory document. Returns a\n"
                  "MemoryCompactionOutputSchema with the status \"compacted\" or \"compaction_failed\".");
});

Registration reg_report(kOrderReportOptimization, [](nb::module_ &m) {
    def_coroutine(m, "report_optimization", report_optimization, nb::arg("data").none(),
                  "Write the human-facing report of a run's accepted changes. Returns an\n"
                  "OptimizationReportOutputSchema; on failure the all-default (empty) report.");
});

}  // namespace
}  // namespace kesmo::apis
