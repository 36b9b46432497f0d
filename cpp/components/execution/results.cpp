// The agent result records: a validated answer record paired with the text of the error that made the
// answer unusable. Plain slotted dataclasses, made through the interpreter's own `dataclass` so that they
// behave (equality, no hashing, repr, pickling) exactly like classes declared in Python.
#include "components/frame.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::components {
namespace {

struct ResultRecord {
    const char *name, *answer_field, *answer_type;
};

constexpr ResultRecord kResultRecords[] = {
    {"ExploreDiagnosisAgentResult", "diagnosis", "ExploreDiagnosisSchema"},
    {"FailureAnalysisAgentResult", "analysis", "FailureAnalysisSchema"},
    {"StructureAnalysisAgentResult", "structure_analysis", "StructureAnalysisSchema"},
    {"RegressionTargetSelectionAgentResult", "selection", "RegressionTargetSelectionOutputSchema"},
    {"ReviewRegressionAgentResult", "review", "ReviewRegressionOutputSchema"},
    {"OptimizationReportAgentResult", "report", "OptimizationReportOutputSchema"},
};

void add_result_records(nb::module_ &m) {
    nb::object make_dataclass = import("dataclasses").attr("make_dataclass");
    for (const auto &rec : kResultRecords) {
        // Annotations stay texts; `parse_error` defaults to the empty text.
        nb::list fields;
        fields.append(nb::make_tuple(rec.answer_field, rec.answer_type));
        fields.append(nb::make_tuple("parse_error", "str", ""));
        nb::object cls = make_dataclass(rec.name, fields, nb::arg("slots") = true, nb::arg("module") = kModuleName);
        cls.attr("__qualname__") = rec.name;
        m.attr(rec.name) = cls;
    }
}

Registration reg(kOrderResultRecords, &add_result_records);

}  // namespace
}  // namespace kesmo::components
