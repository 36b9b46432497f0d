"""The run-evidence functions find each other under their module-level names when they run."""
from types import SimpleNamespace as NS

from kesmo_agent_backend.optimizer import components as c


def test_run_summary_reads_fields_through_the_module_namespace(monkeypatch):
    original = c._get_run_field
    seen = []

    def recording(run, field):
        seen.append(field)
        return original(run, field)

    monkeypatch.setattr(c, "_get_run_field", recording)
    c._normalize_run_summary({})
    assert seen == [
        "environment", "run_result",          # the two records first
        "evaluator_results",                  # the evaluator list
        "tags",                               # the environment's tags
        "tag", "score", "learning_environment_path",
        "simulation_input", "value",          # unwrapped serialized values
        "final_agent_output", "value",
        "failure",                            # a failure of None is rendered without reading it
        "final_agent_output", "value", "failure",  # the symptom label
        "component_traces",
        "token_usage", "llm_usage",
    ]


def test_run_blocks_render_through_the_substituted_value_renderer(monkeypatch):
    original = c._value_for_prompt
    monkeypatch.setattr(c, "_value_for_prompt", lambda value: "<" + original(value) + ">")
    assert c._serialize_runs([{"tag": "t"}]) == "\n".join([
        '<run index="1">',
        "<tag><t></tag>",
        "<score><None></score>",
        "<learning_environment_path><None></learning_environment_path>",
        "<symptom_summary><empty_output></symptom_summary>",
        "<simulation_input><None></simulation_input>",
        "<final_agent_output><None></final_agent_output>",
        "<failure><None></failure>",
        "<evaluator_outcomes><None></evaluator_outcomes>",
        "<component_trace_summary><None></component_trace_summary>",
        "</run>",
    ])


def test_run_summary_uses_substituted_parts(monkeypatch):
    monkeypatch.setattr(c, "_serialize_evaluator_results", lambda run_result: ["E"])
    monkeypatch.setattr(c, "_summarize_evaluator_outcomes", lambda normalized: "O%r" % normalized)
    monkeypatch.setattr(c, "_infer_run_symptom_summary", lambda run_result, normalized: "S")
    monkeypatch.setattr(c, "_summarize_component_traces", lambda run_result: "T")
    monkeypatch.setattr(c, "_summarize_usage", lambda run_result: "U")
    monkeypatch.setattr(c, "_format_failure_summary", lambda value: "F")
    monkeypatch.setattr(c, "_extract_serialized_value", lambda value: "X")
    summary = c._normalize_run_summary({})
    assert summary == {
        "tag": None, "score": None, "learning_environment_path": None, "environment_tags": [],
        "simulation_input": "X", "final_agent_output": "X", "failure": "F", "normalized_evaluators": ["E"],
        "evaluator_outcome_summary": "O['E']", "symptom_summary": "S", "component_trace_summary": "T",
        "usage_summary": "U", "run_result": None,
    }
    monkeypatch.setattr(c, "_normalize_run_summary", lambda run: dict(summary, tag="from-substitute"))
    assert c._serialize_runs([{}]).split("\n")[1] == "<tag>from-substitute</tag>"


def test_caps_go_through_the_substituted_truncation(monkeypatch):
    calls = []

    def truncate(value, *, max_chars=4000):
        calls.append(max_chars)
        return "" if value == "blank" else "[%d]" % max_chars

    monkeypatch.setattr(c, "_truncate_text", truncate)
    scope = NS(allowed_change_scope="blank", summary="s")
    lines = c._serialize_optimizer_scope(scope).split("\n")
    assert lines[1] == "- allowed_change_scope=`(empty)`"
    assert lines[6] == "- summary=`[500]`"
    assert c._serialize_grounded_external_notes(["a"]) == "- [240]"
    assert c._value_for_prompt("text") == "[4000]"
    assert calls == [200, 500, 240, 4000]


def test_batch_targeting_uses_substituted_partition_and_run_serializer(monkeypatch):
    seen = {}

    def partition(runs, *, targeted_paths, deferred_paths):
        seen.update(targeted=targeted_paths, deferred=deferred_paths)
        return [], list(runs), []

    monkeypatch.setattr(c, "_partition_runs_by_paths", partition)
    monkeypatch.setattr(c, "_serialize_runs", lambda runs: "RUNS%d" % len(runs))
    plan = NS(targeted_environment_paths=["a"], deferred_environment_paths=[])
    text = c._serialize_batch_targeting_context(runs=[{}, {}], chosen_plan=plan)
    assert seen == {"targeted": ["a"], "deferred": []}
    assert text.split("\n")[5:] == [
        "- targeted_run_count=`0`",
        "- deferred_run_count=`2`",
        "- unclassified_run_count=`0`",
        "",
        "Deferred runs:",
        "RUNS2",
    ]


def test_memory_context_and_hint_use_substituted_helpers(monkeypatch):
    monkeypatch.setattr(c, "_serialize_memory_managed_sections", lambda sections: "DIGEST")
    text = c._serialize_memory_context(NS(agent=NS(path="p")))
    assert text.split("\n")[4] == "<managed_sections>DIGEST</managed_sections>"
    monkeypatch.setattr(c, "_snapshot_has_simulator_source", lambda snapshot: True)
    assert c._simulator_source_workspace_hint(None).startswith("- Simulator source files are present")
