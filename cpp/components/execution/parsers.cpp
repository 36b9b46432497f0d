// Turning an agent's final answer into a record of the data model. Every role answers with one JSON
// object, often fenced and wrapped in prose; a bad answer never raises but comes back as a fresh record
// of the role's class that carries the error text.
//
// Like the module's other functions, these look record classes and helper functions up in the module
// namespace when they run, so that a substituted name is the one used.
#include <optional>

#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::components {
namespace {

// Takes an answer through three stages: `candidate_of` picks the likely JSON,
// `parse_json_model_output` validates it into a pair of record and error, and `parse_answer`
// applies the role's extra check and wraps the outcome. A constant `Role` per agent role drives
// the last stage, and `parser` turns each one into a plain function that can be registered.
// `catch_ordinary` turns errors from validation and checks into text, which then travels in a
// fresh record instead of the rejected one. No state is kept here between calls.
nb::object attr(const char *name) { return module_attr(kModuleName, name); }

// Runs `body`; an error of the ordinary family comes back as its message text (the error's `str`), any
// other error passes on.
template <typename F>
std::optional<nb::str> catch_ordinary(F &&body) {
    // Only Python errors are caught, and of those only subclasses of `Exception`.
    // `KeyboardInterrupt`, `SystemExit` and asyncio's `CancelledError` derive from `BaseException`
    // directly, so an interrupt or a cancelled task is never turned into a parse error.
    try {
        body();
        return std::nullopt;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py_str(e.value());
    }
}

nb::str join_error(nb::handle prefix, nb::handle message) { return nb::str("{}: {}").format(prefix, message); }

// ---- extraction ---------------------------------------------------------------------------------------


nb::str candidate_of(const nb::str &text) {
    // Expects text that is already stripped. Empty or unfenced text comes back as the same object,
    // which `parse_json_model_output` relies on to tell whether anything was cut.
    if (py_len(text) == 0) return text;
    nb::str fence("```");
    if (!contains(text, fence)) return text;
    // The limit of -1 splits at every fence, so prose and fenced blocks both become pieces. For
    // example, `Here: ```json {"a": 1} ``` Done` gives `Here: `, `json {"a": 1} ` and ` Done`; the
    // second, without its tag, is the candidate.
    PyObject *pieces = PyUnicode_Split(text.ptr(), fence.ptr(), -1);
    if (!pieces) raise_python_error();
    nb::list list = nb::steal<nb::list>(pieces);
    for (nb::handle raw : list) {
        nb::str piece = py_strip(raw);
        if (py_len(piece) == 0) continue;
        // Only a lowercase `json` tag is removed. A block with another language tag does not begin
        // with a brace and is passed over.
        if (starts_with(piece, "json")) {
            // Drops the four characters of `json`. A piece that is nothing but the tag becomes
            // empty here and fails the brace test below.
            PyObject *rest = PyUnicode_Substring(piece.ptr(), 4, py_len(piece));
            if (!rest) raise_python_error();
            piece = py_strip(nb::steal(rest));
        }
        // The first piece that opens with a brace wins, whether or not it stood inside a fence;
        // later objects are ignored. Nothing checks here that it is complete JSON, as that is left
        // to the validation.
        if (starts_with(piece, "{")) return piece;
    }
    // With no object among the pieces the whole text goes on, so validation gets to report what is
    // wrong with it.
    return text;
}

nb::str extract_json_candidate(nb::handle output) { return candidate_of(stripped(output)); }

// Returns a pair of record and error text. On failure the record is a new `model_cls()` built with
// no arguments, so the class needs a default for every field. An ordinary validation error becomes
// text, but an error from that constructor call reaches the caller.
nb::tuple parse_json_model_output(nb::handle output, nb::handle model_cls, nb::handle empty_error,
                                  nb::handle invalid_error_prefix) {
    // The stripped text is kept next to the candidate, rather than going through
    // `extract_json_candidate`, because the identity test below needs both.
    nb::str text = stripped(output);
    nb::str candidate = candidate_of(text);
    // A candidate cut from a fence starts with a brace, so it is empty only when the whole answer
    // was.
    if (py_len(candidate) == 0) return nb::make_tuple(model_cls(), empty_error);
    // A bare object whose string values hold "```" would be cut apart by the fence split: when the whole
    // answer is an object that validates, it is the answer.
    if (!candidate.is(text) && starts_with(text, "{")) {
        // A failure of this first attempt is dropped on purpose: the text may be an object
        // followed by fenced material, and the candidate still gets its turn. The identity test
        // skips the attempt when nothing was cut, which would only validate the same text twice.
        nb::object record;
        if (!catch_ordinary([&] { record = model_cls.attr("model_validate_json")(text); }))
            return nb::make_tuple(record, nb::str(""));
    }
    nb::object record;
    // This attempt decides the outcome, so its message is the one reported, as in `invalid
    // diagnosis JSON: <message>`.
    if (auto message = catch_ordinary([&] { record = model_cls.attr("model_validate_json")(candidate); }))
        return nb::make_tuple(model_cls(), join_error(invalid_error_prefix, *message));
    return nb::make_tuple(record, nb::str(""));
}

// ---- review decision validation ------------------------------------------------------------------------

bool one_of(nb::handle value, std::initializer_list<const char *> accepted) {
    for (const char *a : accepted)
        if (equals(value, a)) return true;
    return false;
}

// Raises `ValueError` at the first rule broken, so the order of the checks decides which message
// is reported. A record with any status other than `reviewed` returns at once with its other
// fields unread.
void validate_review_decision(nb::handle review) {
    if (!equals(review.attr("status"), "reviewed")) return;
    // Either text is enough; the check fails only when both are blank.
    if (is_blank(review.attr("notes")) && is_blank(review.attr("decision_summary")))
        raise(PyExc_ValueError, "reviewed output must include notes or decision_summary");
    if (!one_of(review.attr("mechanism_verdict"), {"confirmed", "not_tested", "disconfirmed", "unclear"}))
        raise(PyExc_ValueError, "reviewed output must include a valid mechanism_verdict");
    nb::object authenticity = review.attr("capability_authenticity");
    if (!one_of(authenticity, {"authentic_improvement", "parallel_subsystem", "unclear"}))
        raise(PyExc_ValueError, "reviewed output must include a valid capability_authenticity");
    if (is_blank(review.attr("authenticity_rationale")))
        raise(PyExc_ValueError, "reviewed output must include authenticity_rationale");
    nb::object basis = review.attr("acceptance_basis");
    if (!one_of(basis, {"anchor_only", "broader_evidence", "product_intent", "insufficient"}))
        raise(PyExc_ValueError, "reviewed output must include a valid acceptance_basis");
    // A passed review needs authentic improvement or explicit product intent. With `passed` true,
    // authenticity `unclear` and basis `broader_evidence`, it raises; changing the basis to
    // `product_intent` lets it through. Authenticity `unclear` is thus held to the same rule as
    // `parallel_subsystem`.
    if (truthy(review.attr("passed")) && !equals(authenticity, "authentic_improvement") &&
        !equals(basis, "product_intent"))
        raise(PyExc_ValueError, "passed review cannot accept a parallel subsystem without explicit product_intent");
}

// ---- answer parsers ------------------------------------------------------------------------------------

enum class Check { None, FailureSummary, Diagnosis, ReviewDecision, ReportTitle };

// Describes one role as plain strings, so the table can be constant and the Python classes are
// resolved only when an answer is parsed. When `result_cls` is null, `result_field` is not read.
struct Role {
    const char *record_cls;
    const char *empty_text;
    const char *prefix;
    const char *failed_status;  // nullptr: the record has no status word
    const char *result_cls;     // nullptr: the record itself is the result
    const char *result_field;
    Check check;
};

// Without a result class the `parse_error` argument is dropped, so such a role must carry the
// error inside its record. The two roles of that kind have a `failed_status`, which makes
// `error_carrying` fill `failure_reason` and `inconsistency`.
nb::object wrap(const Role &role, nb::handle record, nb::handle parse_error) {
    if (!role.result_cls) return nb::borrow(record);
    nb::kwargs kw;
    kw[role.result_field] = record;
    // A null handle means no error: the keyword is left out and the result dataclass applies its
    // own default.
    if (parse_error.ptr()) kw["parse_error"] = parse_error;
    return attr(role.result_cls)(**kw);
}

// Builds the replacement for an unusable answer; nothing from the rejected record is carried over.
// The same error text goes into the record and, where there is a result class, into its
// `parse_error`.
nb::object error_carrying(const Role &role, nb::handle error) {
    nb::object cls = attr(role.record_cls);
    nb::object record = role.failed_status ? cls(nb::arg("status") = role.failed_status,
                                                 nb::arg("failure_reason") = error, nb::arg("inconsistency") = error)
                                           : cls(nb::arg("inconsistency") = error);
    return wrap(role, record, error);
}

// The common path of every role parser: parse, return early on an error, run the role's check,
// then wrap. The check sees only records that the schema has already accepted.
nb::object parse_answer(const Role &role, nb::handle output) {
    nb::object pair = attr("_parse_json_model_output")(
        output, nb::arg("model_cls") = attr(role.record_cls), nb::arg("empty_error") = role.empty_text,
        nb::arg("invalid_error_prefix") = role.prefix);
    nb::object record = pair[0], error = pair[1];
    // The record half of the pair is discarded here, since `error_carrying` builds its own with
    // the status and error fields filled.
    if (truthy(error)) return error_carrying(role, error);

    nb::str prefix(role.prefix);
    switch (role.check) {
        case Check::None:
            break;
        case Check::FailureSummary:
        case Check::Diagnosis: {
            // The check and building the result are guarded together; any ordinary error discards the record.
            nb::object result;
            auto message = catch_ordinary([&] {
                // A diagnosis fails only when it has neither a plan nor a summary, so a null
                // `chosen_plan` with a written summary passes. A failure analysis has no such
                // alternative and always needs the summary.
                bool failed = role.check == Check::FailureSummary
                                  ? is_blank(record.attr("diagnosed_issue_summary"))
                                  : record.attr("chosen_plan").is_none() &&
                                        is_blank(record.attr("diagnosed_issue_summary"));
                if (failed)
                    raise(PyExc_ValueError, role.check == Check::FailureSummary
                                                ? "failure analysis is missing diagnosed_issue_summary"
                                                : "diagnosis must include a chosen plan or a diagnosed issue summary");
                result = wrap(role, record, nb::handle());
            });
            if (!message) return result;
            // Here the two texts differ, unlike in `error_carrying`. For a blank failure summary
            // the record says `system validation failed: failure analysis is missing
            // diagnosed_issue_summary`, while `parse_error` has `invalid failure analysis JSON: `
            // before the same message.
            nb::object fresh = attr(role.record_cls)(
                nb::arg("inconsistency") = nb::str("system validation failed: {}").format(*message));
            return wrap(role, fresh, join_error(prefix, *message));
        }
        case Check::ReviewDecision: {
            // Only the two status words the record's validator gives are meaningful: any other word would
            // slip past the decision checks, which look at "reviewed" decisions only.
            nb::object status = record.attr("status");
            if (!equals(status, "reviewed") && !equals(status, "review_failed"))
                return error_carrying(
                    role, join_error(prefix, nb::str("review status must be \"reviewed\" or \"review_failed\", got {!r}")
                                                 .format(status)));
            // A `review_failed` record passes this call unchecked and is returned as the agent
            // gave it.
            auto message = catch_ordinary([&] { attr("_validate_review_decision")(record); });
            if (message) return error_carrying(role, join_error(prefix, *message));
            break;
        }
        // Both fields are required, so one blank field rejects the report. The message already
        // contains the role's prefix and is therefore not joined with it again.
        case Check::ReportTitle:
            if (is_blank(record.attr("title")) || is_blank(record.attr("summary")))
                return error_carrying(role,
                                      nb::str("invalid optimization report JSON: report must include title and summary"));
            break;
    }
    // Reached by records that passed or had no check; the summary and diagnosis cases return from
    // inside the switch.
    return wrap(role, record, nb::handle());
}

constexpr Role kStructureAnalysis{"StructureAnalysisSchema", "empty structure analysis output",
                                  "invalid structure analysis JSON", nullptr, "StructureAnalysisAgentResult",
                                  "structure_analysis", Check::None};
constexpr Role kFailureAnalysis{"FailureAnalysisSchema", "empty failure analysis output",
                                "invalid failure analysis JSON", nullptr, "FailureAnalysisAgentResult",
                                "analysis", Check::FailureSummary};
constexpr Role kDiagnosis{"ExploreDiagnosisSchema", "empty diagnosis output", "invalid diagnosis JSON", nullptr,
                          "ExploreDiagnosisAgentResult", "diagnosis", Check::Diagnosis};
constexpr Role kReviewAnchor{"ReviewAnchorOutputSchema", "empty review output", "invalid review JSON",
                             "review_failed", nullptr, nullptr, Check::ReviewDecision};
constexpr Role kSelection{"RegressionTargetSelectionOutputSchema", "empty regression target selection output",
                          "invalid regression target selection JSON", "selection_failed",
                          "RegressionTargetSelectionAgentResult", "selection", Check::None};
constexpr Role kReviewRegression{"ReviewRegressionOutputSchema", "empty regression review output",
                                 "invalid regression review JSON", "review_failed", "ReviewRegressionAgentResult",
                                 "review", Check::ReviewDecision};
constexpr Role kReport{"OptimizationReportOutputSchema", "empty optimization report output",
                       "invalid optimization report JSON", nullptr, "OptimizationReportAgentResult", "report",
                       Check::ReportTitle};
constexpr Role kCompaction{"MemoryCompactionOutputSchema", "empty memory compaction output",
                           "invalid memory compaction JSON", "compaction_failed", nullptr, nullptr, Check::None};

// Taking the role as a template argument gives each one its own function with the single-argument
// signature `def_parser` expects. A reference argument needs an object with static storage, which
// the namespace-scope constants have.
template <const Role &R>
nb::object parser(nb::handle output) {
    return parse_answer(R, output);
}

void def_parser(nb::module_ &m, const char *name, nb::object (*fn)(nb::handle)) {
    def_function(m, name, fn, nb::arg("output").none());
}

void add_explore_parsers(nb::module_ &m) {
    def_function(m, "_extract_json_candidate", &extract_json_candidate, nb::arg("output").none());
    def_function(m, "_validate_review_decision", &validate_review_decision, nb::arg("review").none());
    // `model_cls` alone is not marked as accepting None, as it is used both to validate and to
    // build the fresh record.
    def_function(m, "_parse_json_model_output", &parse_json_model_output, nb::arg("output").none(),
                 nb::kw_only(), nb::arg("model_cls"), nb::arg("empty_error").none(),
                 nb::arg("invalid_error_prefix").none());
    def_parser(m, "_parse_explore_diagnosis_output", &parser<kDiagnosis>);
    def_parser(m, "_parse_failure_analysis_output", &parser<kFailureAnalysis>);
    def_parser(m, "_parse_structure_analysis_output", &parser<kStructureAnalysis>);
}

void add_review_parsers(nb::module_ &m) {
    def_parser(m, "_parse_review_anchor_output", &parser<kReviewAnchor>);
    def_parser(m, "_parse_regression_target_selection_output", &parser<kSelection>);
    def_parser(m, "_parse_review_regression_output", &parser<kReviewRegression>);
    def_parser(m, "_parse_optimization_report_output", &parser<kReport>);
    def_parser(m, "_parse_memory_compaction_output", &parser<kCompaction>);
}

// The record classes and `_parse_json_model_output` are looked up per call, so these functions
// need only the names to exist by the first parse, not at registration.
Registration explore_reg(kOrderParsers, &add_explore_parsers);
Registration review_reg(kOrderReviewParsers, &add_review_parsers);

}  // namespace
}  // namespace kesmo::components
