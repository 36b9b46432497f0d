"""Evaluator normalization, symptom labels, run summaries and run blocks."""
import math
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c


def evaluators_as_maps():
    return [
        {"evaluator_id": "exact", "score": 1.0, "feedback": "ok"},
        {
            "evaluator_id": "tone",
            "score": 1,
            "feedback": "polite",
            "execution_error": {"message": "no reply", "error_type": "Timeout"},
        },
        NS(evaluator_id="amount", score=0.5, feedback="partial refund", execution_error=None),
        None,
    ]


def run_as_map():
    return {
        "tag": "billing",
        "score": 0.5,
        "learning_environment_path": "envs/billing/refund.yaml",
        "environment": {"tags": ["billing", 3, None, "refund"]},
        "run_result": {
            "simulation_input": {"value": {"query": "refund order 42"}},
            "final_agent_output": {"value": "Refund issued."},
            "failure": None,
            "evaluator_results": evaluators_as_maps(),
            "component_traces": {
                "router": {"strategy": "llm", "invocations": 2, "diagnostics": ["slow"]},
                "Billing": {"strategy": None, "invocations": [1], "diagnostics": None},
            },
            "token_usage": {"total_tokens": 120, "prompt_tokens": 100},
            "llm_usage": [{}, {}],
        },
    }


def run_as_object():
    # Every record below the run read by attribute; token usage is only ever read as a map.
    return NS(
        tag="billing",
        score=0.5,
        learning_environment_path="envs/billing/refund.yaml",
        environment=NS(tags=["billing", 3, None, "refund"]),
        run_result=NS(
            simulation_input=NS(value={"query": "refund order 42"}),
            final_agent_output=NS(value="Refund issued."),
            failure=None,
            evaluator_results=[
                NS(evaluator_id="exact", score=1.0, feedback="ok", execution_error=None),
                NS(evaluator_id="tone", score=1, feedback="polite",
                   execution_error=NS(message="no reply", error_type="Timeout")),
                NS(evaluator_id="amount", score=0.5, feedback="partial refund"),
                None,
            ],
            component_traces={
                "router": NS(strategy="llm", invocations=2, diagnostics=["slow"]),
                "Billing": NS(strategy=None, invocations=[1], diagnostics=None),
            },
            token_usage={"total_tokens": 120, "prompt_tokens": 100},
            llm_usage=[{}, {}],
        ),
    )


EXPECTED_EVALUATORS = [
    {"evaluator_id": "exact", "score": 1.0, "feedback": "ok", "execution_error": "None"},
    {"evaluator_id": "tone", "score": 1, "feedback": "polite", "execution_error": "Timeout: no reply"},
    {"evaluator_id": "amount", "score": 0.5, "feedback": "partial refund", "execution_error": "None"},
    {"evaluator_id": None, "score": None, "feedback": None, "execution_error": "None"},
]

EXPECTED_OUTCOMES = (
    "id=exact, score=1.0, feedback=ok | id=tone, score=1, feedback=polite | "
    "id=amount, score=0.5, feedback=partial refund | ... and 1 more evaluators"
)

EXPECTED_TRACES = (
    "Billing, strategy=None, invocations=[1], diagnostics=0\n"
    "router, strategy=llm, invocations=2, diagnostics=1"
)

EXPECTED_BLOCK = """<run index="1">
<tag>billing</tag>
<score>0.5</score>
<learning_environment_path>envs/billing/refund.yaml</learning_environment_path>
<symptom_summary>partial_behavior_mismatch</symptom_summary>
<simulation_input>{'query': 'refund order 42'}</simulation_input>
<final_agent_output>Refund issued.</final_agent_output>
<failure>None</failure>
<evaluator_outcomes>id=exact, score=1.0, feedback=ok | id=tone, score=1, feedback=polite | \
id=amount, score=0.5, feedback=partial refund | ... and 1 more evaluators</evaluator_outcomes>
<component_trace_summary>Billing, strategy=None, invocations=[1], diagnostics=0
router, strategy=llm, invocations=2, diagnostics=1</component_trace_summary>
</run>"""

EMPTY_BLOCK = """<run index="%d">
<tag>None</tag>
<score>None</score>
<learning_environment_path>None</learning_environment_path>
<symptom_summary>empty_output</symptom_summary>
<simulation_input>None</simulation_input>
<final_agent_output>None</final_agent_output>
<failure>None</failure>
<evaluator_outcomes>None</evaluator_outcomes>
<component_trace_summary>None</component_trace_summary>
</run>"""


def test_run_summary_of_a_map():
    run = run_as_map()
    summary = c._normalize_run_summary(run)
    assert list(summary) == [
        "tag", "score", "learning_environment_path", "environment_tags", "simulation_input",
        "final_agent_output", "failure", "normalized_evaluators", "evaluator_outcome_summary",
        "symptom_summary", "component_trace_summary", "usage_summary", "run_result",
    ]
    assert summary == {
        "tag": "billing",
        "score": 0.5,
        "learning_environment_path": "envs/billing/refund.yaml",
        "environment_tags": ["billing", "refund"],
        "simulation_input": {"query": "refund order 42"},
        "final_agent_output": "Refund issued.",
        "failure": "None",
        "normalized_evaluators": EXPECTED_EVALUATORS,
        "evaluator_outcome_summary": EXPECTED_OUTCOMES,
        "symptom_summary": "partial_behavior_mismatch",
        "component_trace_summary": EXPECTED_TRACES,
        "usage_summary": "token_usage=total=120,prompt=100,completion=None; llm_calls=2",
        "run_result": run["run_result"],
    }
    assert summary["run_result"] is run["run_result"]
    assert summary["simulation_input"] is run["run_result"]["simulation_input"]["value"]


@pytest.mark.parametrize("make_run", [run_as_map, run_as_object])
def test_run_block_of_map_and_object(make_run):
    assert c._serialize_runs([make_run()]) == EXPECTED_BLOCK


def test_serialize_runs_numbering_and_empty_records():
    assert c._serialize_runs([]) == "<runs />"
    text = c._serialize_runs([{}, {}, {}])
    assert text == "\n\n".join(EMPTY_BLOCK % i for i in (1, 2, 3))
    with pytest.raises(TypeError):
        c._serialize_runs(None)


def test_run_block_values():
    run = {
        "tag": "",
        "score": 1,
        "learning_environment_path": "a\nb",
        "run_result": {"final_agent_output": "bare text", "failure": {"message": "x" * 4001}},
    }
    lines = c._serialize_runs([run]).split("\n")
    assert lines[1] == "<tag></tag>"
    assert lines[2] == "<score>1</score>"
    assert lines[3:5] == ["<learning_environment_path>a", "b</learning_environment_path>"]
    assert lines[5] == "<symptom_summary>runtime_failure</symptom_summary>"
    assert lines[7] == "<final_agent_output>None</final_agent_output>"
    assert lines[8:10] == ["<failure>" + "x" * 4000, "... [truncated 1 chars]</failure>"]


def test_evaluator_outcome_summary_counts():
    entry = {"evaluator_id": "e", "score": 1, "feedback": "f"}
    part = "id=e, score=1, feedback=f"
    assert c._summarize_evaluator_outcomes([]) == "None"
    assert c._summarize_evaluator_outcomes(None) == "None"
    assert c._summarize_evaluator_outcomes([entry] * 3) == " | ".join([part] * 3)
    assert c._summarize_evaluator_outcomes([entry] * 10) == " | ".join([part] * 3 + ["... and 7 more evaluators"])
    assert c._summarize_evaluator_outcomes([{}]) == "id=None, score=None, feedback=None"


@pytest.mark.parametrize("results", [None, (), {"a": 1}, [], "text"])
def test_serialize_evaluator_results_without_a_list(results):
    assert c._serialize_evaluator_results({"evaluator_results": results}) == []
    assert c._serialize_evaluator_results(None) == []


def test_execution_error_is_not_capped():
    message = "m" * 5000
    out = c._serialize_evaluator_results({"evaluator_results": [{"execution_error": {"message": message}}]})
    assert out[0]["execution_error"] == message


def _evals(*pairs):
    return [{"score": s, "feedback": f} for s, f in pairs]


OK = {"value": "answer"}

SYMPTOMS = [
    # (run result, evaluator results, label)
    ({"failure": {"message": "x"}, "final_agent_output": {"value": ""}}, [], "runtime_failure"),
    ({"failure": {}, "final_agent_output": OK}, [], "runtime_failure"),
    ({"failure": "", "final_agent_output": OK}, [], "runtime_failure"),
    (None, [], "empty_output"),
    ({"final_agent_output": "bare text"}, [], "empty_output"),
    ({"final_agent_output": {"value": " \n\u3000 "}}, [], "empty_output"),
    ({"final_agent_output": {"value": []}}, [], "passed_or_unclear"),
    ({"final_agent_output": {"value": {}}}, [], "passed_or_unclear"),
    ({"final_agent_output": {"value": 0}}, [], "passed_or_unclear"),
    ({"final_agent_output": OK}, _evals((1.0, "output format is correct")), "format_or_surface_mismatch"),
    ({"final_agent_output": OK}, _evals((1.0, "missing information")), "format_or_surface_mismatch"),
    ({"final_agent_output": OK}, _evals((1.0, "Uses a Code Fence")), "format_or_surface_mismatch"),
    ({"final_agent_output": OK}, _evals((0.0, None), (1.0, "SURFACE")), "format_or_surface_mismatch"),
    ({"final_agent_output": OK}, _evals((1.0, ["Wrapper"])), "format_or_surface_mismatch"),
    ({"final_agent_output": OK}, _evals((1.0, "ok"), (0.0, "bad")), "wrong_value_or_behavior"),
    ({"final_agent_output": OK}, _evals((1.0, "ok"), (-0.0, "bad")), "wrong_value_or_behavior"),
    ({"final_agent_output": OK}, _evals((False, "bad")), "wrong_value_or_behavior"),
    ({"final_agent_output": OK}, _evals((0.5, "ok"), (0, "bad")), "wrong_value_or_behavior"),
    ({"final_agent_output": OK}, _evals((1.0, "ok"), (0.5, "meh")), "partial_behavior_mismatch"),
    ({"final_agent_output": OK}, _evals(("1.0", "ok")), "partial_behavior_mismatch"),
    ({"final_agent_output": OK}, _evals((math.nan, "ok")), "partial_behavior_mismatch"),
    ({"final_agent_output": OK}, _evals((1.0, "ok"), (None, "ok")), "passed_or_unclear"),
    ({"final_agent_output": OK}, _evals((1, "ok"), (True, "ok")), "passed_or_unclear"),
    ({"final_agent_output": OK}, [], "passed_or_unclear"),
]


@pytest.mark.parametrize("run_result, results, label", SYMPTOMS)
def test_symptom_labels(run_result, results, label):
    if run_result is not None:
        run_result = dict(run_result, evaluator_results=results)
    normalized = c._serialize_evaluator_results(run_result)
    assert c._infer_run_symptom_summary(run_result, normalized) == label


def test_component_traces_cap_read_at_call_time(monkeypatch):
    traces = {"c%03d" % i: {"strategy": "s"} for i in range(501)}
    lines = c._summarize_component_traces({"component_traces": traces}).split("\n")
    assert len(lines) == 500 and lines[-1].startswith("c499, ")
    monkeypatch.setattr(c, "_MAX_FILE_LIST_ENTRIES", 2)
    assert c._summarize_component_traces({"component_traces": traces}) == (
        "c000, strategy=s, invocations=None, diagnostics=0\nc001, strategy=s, invocations=None, diagnostics=0"
    )


def test_component_traces_edge_cases():
    assert c._summarize_component_traces({"component_traces": {}}) == "None"
    assert c._summarize_component_traces({"component_traces": [1]}) == "None"
    for diagnostics in ({"a": 1}, (1,), None, []):
        assert c._summarize_component_traces({"component_traces": {7: {"diagnostics": diagnostics}}}) == (
            "7, strategy=None, invocations=None, diagnostics=0"
        )
    with pytest.raises(TypeError):
        c._summarize_component_traces({"component_traces": {"a": {}, 1: {}}})


@pytest.mark.parametrize(
    "run_result, expected",
    [
        ({}, "None"),
        ({"token_usage": {}}, "token_usage=total=None,prompt=None,completion=None"),
        ({"llm_usage": []}, "llm_calls=0"),
        ({"token_usage": NS(total_tokens=1), "llm_usage": (1,)}, "None"),
        (
            {"token_usage": {"total_tokens": 3, "prompt_tokens": 2, "completion_tokens": 1}, "llm_usage": [1]},
            "token_usage=total=3,prompt=2,completion=1; llm_calls=1",
        ),
    ],
)
def test_usage_summary(run_result, expected):
    assert c._summarize_usage(run_result) == expected


def test_errors_from_records_propagate():
    class Bad:
        @property
        def run_result(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        c._serialize_runs([Bad()])


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({"tags": ["a", 1, None, "b", "a"]}, ["a", "b", "a"]),
        (NS(tags=["x"]), ["x"]),
        ({"tags": ("a", "b")}, []),
        ({"tags": "ab"}, []),
        ({}, []),
        (None, []),
    ],
)
def test_environment_tags(environment, expected):
    assert c._normalize_run_summary({"environment": environment})["environment_tags"] == expected


def test_normalize_run_summary_index_is_keyword_only_and_optional():
    run = run_as_map()
    assert c._normalize_run_summary(run, index=3) == c._normalize_run_summary(run)
    with pytest.raises(TypeError):
        c._normalize_run_summary(run, 3)
