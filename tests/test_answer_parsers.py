"""Agent answers into records: extraction, validation, the per-role parsers and review decision rules."""

import json

import pytest

from kesmo_agent_backend.optimizer import schemas

if not hasattr(schemas, "CodeSnapshot"):
    pytest.skip("the data model is not built yet", allow_module_level=True)

from kesmo_agent_backend.optimizer import components as c  # noqa: E402

F = "```"


@pytest.mark.parametrize(
    "output,expected",
    [
        (None, ""),
        ("", ""),
        (" \n\t\u3000", ""),
        (5, "5"),
        ({"a": 1}, "{'a': 1}"),
        ('  {"a": 1}  \n', '{"a": 1}'),
        (f'{F}json\n{{"a": 1}}\n{F}', '{"a": 1}'),
        (f'{F}\n{{"a": 1}}\n{F}', '{"a": 1}'),
        (f'Here it is:\n{F}json\n{{"a": 1}}\n{F}\nDone.', '{"a": 1}'),
        (f'{F}JSON\n{{"a": 1}}\n{F}', f'{F}JSON\n{{"a": 1}}\n{F}'),
        (f'{F}jsonc\n{{"a": 1}}\n{F}', f'{F}jsonc\n{{"a": 1}}\n{F}'),
        (f'{F}json{{"a": 1}}{F}', '{"a": 1}'),
        (f'{{"prose": 1}}\n{F}json\n{{"a": 1}}\n{F}', '{"prose": 1}'),
        (f'{F}json\n{{"a": 1}}\n{F}\n{F}json\n{{"b": 2}}\n{F}', '{"a": 1}'),
        (f'{F}json\n{{"a": 1}}\n', '{"a": 1}'),
        (f'{{"a": "x {F} y"}}', '{"a": "x'),
        (f"{F}{F}  {F}", f"{F}{F}  {F}"),
        (f'{F}python\nx = 1\n{F}', f'{F}python\nx = 1\n{F}'),
    ],
)
def test_extract_json_candidate(output, expected):
    assert c._extract_json_candidate(output) == expected


def parse(output, cls=schemas.StructureAnalysisSchema):
    return c._parse_json_model_output(output, model_cls=cls, empty_error="EMPTY", invalid_error_prefix="BAD")


def test_parse_json_model_output_pairs():
    record, error = parse(f'{F}json\n{{"summary": "s", "unknown": 1}}\n{F}')
    assert error == "" and record.summary == "s" and not hasattr(record, "unknown")

    for empty in (None, "", "  "):
        record, error = parse(empty)
        assert error == "EMPTY" and record == schemas.StructureAnalysisSchema()

    for bad in (5, "[1, 2]", '{"summary": "s"} trailing', '{"summary": 3}', f'{F}\n{{"summary": "s"}}\nok?\n{F}'):
        record, error = parse(bad)
        assert error.startswith("BAD: ") and len(error) > 5
        assert record == schemas.StructureAnalysisSchema()

    record, error = parse("{}")
    assert error == "" and record == schemas.StructureAnalysisSchema()

    with pytest.raises(TypeError):
        c._parse_json_model_output("{}", schemas.StructureAnalysisSchema, "E", "P")


def test_parse_json_model_output_message_is_the_validation_errors_text():
    try:
        schemas.StructureAnalysisSchema.model_validate_json("nope")
    except Exception as exc:
        expected = f"BAD: {exc}"
    assert parse("nope") == (schemas.StructureAnalysisSchema(), expected)


def test_errors_outside_the_ordinary_family_pass():
    class Boom:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        parse(Boom())


def test_bare_object_with_fences_in_strings_is_taken_whole():
    answer = {"title": "Fix ```code``` blocks", "summary": "Use ```json fences", "changes": []}
    result = c._parse_optimization_report_output(json.dumps(answer))
    assert result.parse_error == ""
    assert result.report.title == answer["title"] and result.report.summary == answer["summary"]

    review = {"notes": "see ```diff```", "mechanism_verdict": "confirmed", "capability_authenticity": "unclear",
              "authenticity_rationale": "r", "acceptance_basis": "insufficient"}
    assert c._parse_review_anchor_output("  " + json.dumps(review) + "\n").notes == "see ```diff```"

    # A whole text that does not validate falls back to the fence rules unchanged.
    record, error = parse(f'{{"summary": "x"}} and more:\n{F}json\n{{"summary": "inner"}}\n{F}')
    assert error.startswith("BAD: ") and "and more:" in error
    record, error = parse(f'{{"summary": 1, "x": "{F}"}}')
    assert error.startswith("BAD: ") and record == schemas.StructureAnalysisSchema()


ROLES = [
    # parser, record class, empty text, prefix, failed status, result field
    ("_parse_explore_diagnosis_output", "ExploreDiagnosisSchema", "empty diagnosis output",
     "invalid diagnosis JSON", None, "diagnosis"),
    ("_parse_failure_analysis_output", "FailureAnalysisSchema", "empty failure analysis output",
     "invalid failure analysis JSON", None, "analysis"),
    ("_parse_structure_analysis_output", "StructureAnalysisSchema", "empty structure analysis output",
     "invalid structure analysis JSON", None, "structure_analysis"),
    ("_parse_review_anchor_output", "ReviewAnchorOutputSchema", "empty review output", "invalid review JSON",
     "review_failed", None),
    ("_parse_regression_target_selection_output", "RegressionTargetSelectionOutputSchema",
     "empty regression target selection output", "invalid regression target selection JSON", "selection_failed",
     "selection"),
    ("_parse_review_regression_output", "ReviewRegressionOutputSchema", "empty regression review output",
     "invalid regression review JSON", "review_failed", "review"),
    ("_parse_optimization_report_output", "OptimizationReportOutputSchema", "empty optimization report output",
     "invalid optimization report JSON", None, "report"),
    ("_parse_memory_compaction_output", "MemoryCompactionOutputSchema", "empty memory compaction output",
     "invalid memory compaction JSON", "compaction_failed", None),
]


def unwrap(result, field):
    if field is None:
        return result, None
    assert dataclasses_fields(result) == [field, "parse_error"]
    return getattr(result, field), result.parse_error


def dataclasses_fields(obj):
    import dataclasses

    return [f.name for f in dataclasses.fields(obj)]


def expected_failure(cls_name, status, text):
    cls = getattr(schemas, cls_name)
    if status:
        return cls(status=status, failure_reason=text, inconsistency=text)
    return cls(inconsistency=text)


@pytest.mark.parametrize("parser,cls_name,empty,prefix,status,field", ROLES)
def test_every_role_empty_and_invalid(parser, cls_name, empty, prefix, status, field):
    fn = getattr(c, parser)
    for output in (None, "", " \n "):
        record, parse_error = unwrap(fn(output), field)
        assert record == expected_failure(cls_name, status, empty)
        assert parse_error in (None, empty)

    record, parse_error = unwrap(fn("not json at all"), field)
    text = record.inconsistency
    assert text.startswith(prefix + ": ") and len(text) > len(prefix) + 2
    assert record == expected_failure(cls_name, status, text)
    assert parse_error in (None, text)

    record, parse_error = unwrap(fn('```json\n{"inconsistency": ["wrong type"]}\n```'), field)
    assert record.inconsistency.startswith(prefix + ": ")
    assert record == expected_failure(cls_name, status, record.inconsistency)


GOOD = {
    "_parse_explore_diagnosis_output": {"diagnosed_issue_summary": "issue", "inconsistency": "agent note"},
    "_parse_failure_analysis_output": {"diagnosed_issue_summary": "issue", "mechanism_class": "m"},
    "_parse_structure_analysis_output": {},
    "_parse_review_anchor_output": {"status": "review_failed", "failure_reason": "cannot review"},
    "_parse_regression_target_selection_output": {"selections": []},
    "_parse_review_regression_output": {"notes": "n", "mechanism_verdict": "confirmed",
                                        "capability_authenticity": "authentic_improvement",
                                        "authenticity_rationale": "r", "acceptance_basis": "anchor_only",
                                        "passed": True},
    "_parse_optimization_report_output": {"title": "T", "summary": "S", "changes": [{"title": "a"}, {"title": "b"}],
                                          "inconsistency": "note"},
    "_parse_memory_compaction_output": {"managed_sections": []},
}


@pytest.mark.parametrize("parser,cls_name,empty,prefix,status,field", ROLES)
def test_every_role_accepts_a_good_answer_as_validated(parser, cls_name, empty, prefix, status, field):
    answer = json.dumps(GOOD[parser])
    record, parse_error = unwrap(getattr(c, parser)(f"Answer:\n```json\n{answer}\n```"), field)
    assert record == getattr(schemas, cls_name).model_validate_json(answer)
    assert parse_error in (None, "")


def test_status_words_filled_by_the_record():
    sel = c._parse_regression_target_selection_output('{"selections": []}')
    assert sel.selection.status == "selected" and sel.parse_error == ""
    failed = c._parse_regression_target_selection_output('{"failure_reason": "none fit"}')
    assert failed.selection.status == "selection_failed" and failed.parse_error == ""
    assert c._parse_memory_compaction_output('{"managed_sections": []}').status == "compacted"
    anchor = c._parse_review_anchor_output('{"failure_reason": "could not read"}')
    assert anchor.status == "review_failed" and anchor.failure_reason == "could not read"


@pytest.mark.parametrize(
    "parser,answer,message",
    [
        ("_parse_failure_analysis_output", {"mechanism_class": "m", "evidence_highlights": ["e"]},
         "failure analysis is missing diagnosed_issue_summary"),
        ("_parse_failure_analysis_output", {"diagnosed_issue_summary": " \n\t"},
         "failure analysis is missing diagnosed_issue_summary"),
        ("_parse_failure_analysis_output", {}, "failure analysis is missing diagnosed_issue_summary"),
        ("_parse_explore_diagnosis_output", {"chosen_plan": None, "diagnosed_issue_summary": "  ",
                                             "capability_authenticity": "unclear"},
         "diagnosis must include a chosen plan or a diagnosed issue summary"),
        ("_parse_explore_diagnosis_output", {}, "diagnosis must include a chosen plan or a diagnosed issue summary"),
    ],
)
def test_explore_chain_semantic_checks(parser, answer, message):
    result = getattr(c, parser)(json.dumps(answer))
    record = result.diagnosis if parser == "_parse_explore_diagnosis_output" else result.analysis
    prefix = "invalid diagnosis JSON" if parser == "_parse_explore_diagnosis_output" else "invalid failure analysis JSON"
    assert result.parse_error == f"{prefix}: {message}"
    assert record == type(record)(inconsistency=f"system validation failed: {message}")


def test_diagnosis_with_any_plan_passes_and_summary_alone_passes():
    result = c._parse_explore_diagnosis_output('{"chosen_plan": {}, "diagnosed_issue_summary": ""}')
    assert result.parse_error == "" and result.diagnosis.chosen_plan is not None
    result = c._parse_explore_diagnosis_output('{"diagnosed_issue_summary": "no change needed"}')
    assert result.parse_error == "" and result.diagnosis.chosen_plan is None


def test_explore_chain_guard_catches_any_ordinary_error(monkeypatch):
    class Broken(Exception):
        def __str__(self):
            return "broken result"

    real = c.FailureAnalysisAgentResult

    def flaky(**kwargs):
        if "parse_error" not in kwargs:  # only the success result fails to build
            raise Broken()
        return real(**kwargs)

    monkeypatch.setattr(c, "FailureAnalysisAgentResult", flaky)
    result = c._parse_failure_analysis_output('{"diagnosed_issue_summary": "x"}')
    assert result.parse_error == "invalid failure analysis JSON: broken result"
    assert result.analysis == schemas.FailureAnalysisSchema(inconsistency="system validation failed: broken result")


BASE_REVIEW = dict(status="reviewed", notes="n", decision_summary="", mechanism_verdict="confirmed",
                   capability_authenticity="authentic_improvement", authenticity_rationale="r",
                   acceptance_basis="anchor_only", passed=False)
NOTES = "reviewed output must include notes or decision_summary"
VERDICT = "reviewed output must include a valid mechanism_verdict"
AUTH = "reviewed output must include a valid capability_authenticity"
RATIONALE = "reviewed output must include authenticity_rationale"
BASIS = "reviewed output must include a valid acceptance_basis"
PARALLEL = "passed review cannot accept a parallel subsystem without explicit product_intent"


@pytest.mark.parametrize(
    "changes,message",
    [
        ({}, None),
        ({"status": "review_failed", "notes": "", "mechanism_verdict": "bad", "passed": True}, None),
        ({"status": "", "notes": "", "mechanism_verdict": "bad"}, None),
        ({"status": "ok", "passed": True, "capability_authenticity": "parallel_subsystem"}, None),
        ({"notes": " \n ", "decision_summary": ""}, NOTES),
        ({"notes": "", "decision_summary": "d"}, None),
        ({"mechanism_verdict": "Confirmed"}, VERDICT),
        ({"mechanism_verdict": " confirmed"}, VERDICT),
        ({"mechanism_verdict": ""}, VERDICT),
        ({"mechanism_verdict": "x", "acceptance_basis": "x"}, VERDICT),
        ({"capability_authenticity": "authentic"}, AUTH),
        ({"authenticity_rationale": "\t", "acceptance_basis": "x"}, RATIONALE),
        ({"acceptance_basis": "broad"}, BASIS),
        ({"passed": True, "capability_authenticity": "unclear", "acceptance_basis": "anchor_only"}, PARALLEL),
        ({"passed": True, "capability_authenticity": "parallel_subsystem", "acceptance_basis": "broader_evidence"},
         PARALLEL),
        ({"passed": True, "capability_authenticity": "parallel_subsystem", "acceptance_basis": "product_intent"},
         None),
        ({"passed": True, "capability_authenticity": "authentic_improvement", "acceptance_basis": "insufficient"},
         None),
        ({"passed": False, "capability_authenticity": "parallel_subsystem", "acceptance_basis": "insufficient"},
         None),
        ({"mechanism_verdict": "not_tested", "acceptance_basis": "broader_evidence"}, None),
        ({"mechanism_verdict": "disconfirmed"}, None),
    ],
)
def test_review_decision_rules(changes, message):
    fields = dict(BASE_REVIEW, **changes)
    review = schemas.ReviewRegressionOutputSchema()
    for k, v in fields.items():
        setattr(review, k, v)  # assignment runs no validator: the status stays as given
    before = review.model_dump()
    if message is None:
        assert c._validate_review_decision(review) is None
    else:
        with pytest.raises(ValueError) as info:
            c._validate_review_decision(review)
        assert str(info.value) == message and type(info.value) is ValueError
    assert review.model_dump() == before

    # Through the parsers (JSON validation fills an empty status first).
    answer = json.dumps(fields)
    anchor = c._parse_review_anchor_output(answer)
    regression = c._parse_review_regression_output(answer)
    parsed_status = schemas.ReviewAnchorOutputSchema.model_validate_json(answer).status
    if parsed_status != fields["status"] or parsed_status not in ("reviewed", "review_failed"):
        return  # a filled status changes the outcome; invented statuses are tested below
    if message is None:
        assert anchor == schemas.ReviewAnchorOutputSchema.model_validate_json(answer)
        assert regression.parse_error == ""
    else:
        text = f"invalid review JSON: {message}"
        assert anchor == schemas.ReviewAnchorOutputSchema(status="review_failed", failure_reason=text,
                                                          inconsistency=text)
        assert anchor.passed is False and anchor.notes == ""
        text = f"invalid regression review JSON: {message}"
        assert regression.parse_error == text
        assert regression.review == schemas.ReviewRegressionOutputSchema(status="review_failed",
                                                                         failure_reason=text, inconsistency=text)


def test_review_parsers_catch_any_ordinary_error_of_the_validation(monkeypatch):
    def raising(review):
        raise KeyError("k")

    monkeypatch.setattr(c, "_validate_review_decision", raising)
    result = c._parse_review_regression_output(json.dumps(BASE_REVIEW))
    assert result.parse_error == "invalid regression review JSON: 'k'"


@pytest.mark.parametrize("status", ["ok", "passed", "Reviewed", " reviewed", "   "])
def test_review_answer_with_an_invented_status_is_refused(status):
    answer = json.dumps(dict(BASE_REVIEW, status=status, passed=True, capability_authenticity="unclear"))
    anchor = c._parse_review_anchor_output(answer)
    assert anchor.status == "review_failed" and anchor.passed is False
    assert anchor.failure_reason.startswith("invalid review JSON: ") and repr(status) in anchor.failure_reason
    assert anchor.inconsistency == anchor.failure_reason
    regression = c._parse_review_regression_output(answer)
    assert regression.parse_error.startswith("invalid regression review JSON: ")
    assert repr(status) in regression.parse_error
    assert regression.review.status == "review_failed" and regression.review.failure_reason == regression.parse_error


def test_report_title_and_summary():
    missing = "invalid optimization report JSON: report must include title and summary"
    for answer in ({"title": "  ", "summary": "S", "changes": [{"title": "x"}]}, {"title": "T", "summary": "\n"},
                   {}):
        result = c._parse_optimization_report_output(json.dumps(answer))
        assert result.parse_error == missing
        assert result.report == schemas.OptimizationReportOutputSchema(inconsistency=missing)


def test_review_decision_validation_reads_attributes_of_whatever_it_is_given():
    with pytest.raises(AttributeError):
        c._validate_review_decision(None)
