"""Run artifacts: run list indexes, run documents and raw run results under `.kesmo_optimizer/`."""

import errno
import json
import os

import pytest

from kesmo_agent_backend.optimizer import components as c

RUN = {
    "tag": "smoke",
    "score": 0.5,
    "learning_environment_path": "envs/checkout.yaml",
    "environment": {"tags": ["web", 3, "fast", None]},
    "run_result": {
        "final_agent_output": {"value": "Total: 42 €"},
        "simulation_input": {"value": {"q": "sum"}},
        "evaluator_results": [
            {"evaluator_id": "e1", "score": 0.5, "feedback": "close", "execution_error": None},
            {"evaluator_id": "e2", "score": 1, "feedback": "x" * 4001,
             "execution_error": {"error_type": "Timeout", "message": "no reply"}},
        ],
        "component_traces": {"planner": {"strategy": "mock", "invocations": 3, "diagnostics": [1, 2]}},
        "token_usage": {"total_tokens": 10, "prompt_tokens": 7, "completion_tokens": 3},
        "llm_usage": [{}, {}],
        "extra": "kept",
    },
}

RUN_DOCUMENT = (
    "# Run 1\n"
    "\n"
    "- Tag: `smoke`\n"
    "- Score: `0.5`\n"
    "- Learning environment: `envs/checkout.yaml`\n"
    "- Environment tags: `web, fast`\n"
    "\n"
    "## Behavior\n"
    "\n"
    "- Symptom summary: `partial_behavior_mismatch`\n"
    "- Simulation input: `{'q': 'sum'}`\n"
    "- Final agent output: `Total: 42 €`\n"
    "- Failure: `None`\n"
    "\n"
    "## Evaluator Results\n"
    "\n"
    "- id=`e1`, score=`0.5`, feedback=`close`, execution_error=`None`\n"
    "- id=`e2`, score=`1`, feedback=`" + "x" * 4000 + "\n... [truncated 1 chars]`, execution_error=`Timeout: no reply`\n"
    "\n"
    "## Execution Summary\n"
    "\n"
    "- Component traces: `planner, strategy=mock, invocations=3, diagnostics=2`\n"
    "- Usage: `token_usage=total=10,prompt=7,completion=3; llm_calls=2`\n"
)

EMPTY_RUN_DOCUMENT = (
    "# Run 2\n\n- Tag: `None`\n- Score: `None`\n- Learning environment: `None`\n- Environment tags: `(none)`\n\n"
    "## Behavior\n\n- Symptom summary: `empty_output`\n- Simulation input: `None`\n- Final agent output: `None`\n"
    "- Failure: `None`\n\n## Evaluator Results\n\n- None\n\n## Execution Summary\n\n- Component traces: `None`\n"
    "- Usage: `None`\n"
)

EXPLORE_INDEX = (
    "# Explore Run Summaries\n"
    "\n"
    "## Run 1\n"
    "\n"
    "- Tag: `smoke`\n"
    "- Score: `0.5`\n"
    "- Learning environment: `envs/checkout.yaml`\n"
    "- Files: `runs/1-summary.md`, `runs/1-run_result.json`\n"
    "\n"
    "## Run 2\n"
    "\n"
    "- Tag: `None`\n"
    "- Score: `None`\n"
    "- Learning environment: `None`\n"
    "- Files: `runs/2-summary.md`, `runs/2-run_result.json`\n"
)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def test_explore_run_artifacts_whole_files(tmp_path):
    c.materialize_explore_run_artifacts(tmp_path, [RUN, {}])
    root = tmp_path / ".kesmo_optimizer"
    assert read(root / "run_summaries.md") == EXPLORE_INDEX
    assert read(root / "runs" / "1-summary.md") == RUN_DOCUMENT
    assert read(root / "runs" / "2-summary.md") == EMPTY_RUN_DOCUMENT
    raw = read(root / "runs" / "1-run_result.json")
    assert raw == json.dumps(RUN["run_result"], indent=2, ensure_ascii=True)  # whole, no final line feed
    assert "\\u20ac" in raw and raw.isascii()
    assert read(root / "runs" / "2-run_result.json") == "null"
    assert sorted(os.listdir(root / "runs")) == ["1-run_result.json", "1-summary.md", "2-run_result.json", "2-summary.md"]


def test_render_run_summary_markdown_is_the_run_document():
    assert c._render_run_summary_markdown(RUN, index=1) == RUN_DOCUMENT
    with pytest.raises(TypeError):
        c._render_run_summary_markdown(RUN, 1)


def test_empty_list_and_twelve_runs(tmp_path):
    c.materialize_explore_run_artifacts(tmp_path, [])
    root = tmp_path / ".kesmo_optimizer"
    assert read(root / "run_summaries.md") == "# Explore Run Summaries\n"
    assert os.listdir(root / "runs") == []
    c.materialize_explore_run_artifacts(tmp_path, [{"score": 1}] * 12)
    names = os.listdir(root / "runs")
    assert sorted(names) == sorted([f"{n}-summary.md" for n in range(1, 13)] + [f"{n}-run_result.json" for n in range(1, 13)])
    index = read(root / "run_summaries.md")
    assert [line for line in index.splitlines() if line.startswith("## ")] == [f"## Run {n}" for n in range(1, 13)]
    assert "- Score: `1`\n" in index


def test_review_regression_writes_four_lists_in_order(tmp_path):
    c.materialize_review_regression_run_artifacts(
        tmp_path, anchor_runs_before=[{}], anchor_runs_after=[], regression_runs_before=[{"tag": "r"}],
        regression_runs_after=[{}, {}],
    )
    root = tmp_path / ".kesmo_optimizer"
    heads = {
        "runs_before.md": "# Review Anchor Runs Before\n",
        "runs_after.md": "# Review Anchor Runs After\n",
        "regression_runs_before.md": "# Regression Review Runs Before\n",
        "regression_runs_after.md": "# Regression Review Runs After\n",
    }
    for name, head in heads.items():
        assert read(root / name).startswith(head)
    assert read(root / "runs_after.md") == "# Review Anchor Runs After\n"
    assert "- Files: `regression_runs_before/1-summary.md`, `regression_runs_before/1-run_result.json`\n" in read(
        root / "regression_runs_before.md"
    )
    assert sorted(os.listdir(root / "regression_runs_after")) == [
        "1-run_result.json", "1-summary.md", "2-run_result.json", "2-summary.md"]
    with pytest.raises(TypeError):
        c.materialize_review_anchor_run_artifacts(tmp_path, [], [])


def test_value_json_cannot_hold_stops_after_that_runs_document(tmp_path):
    bad = {"tag": "b", "run_result": {"when": object()}}
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        c.materialize_explore_run_artifacts(tmp_path, [{}, bad, {}])
    runs = tmp_path / ".kesmo_optimizer" / "runs"
    assert sorted(os.listdir(runs)) == ["1-run_result.json", "1-summary.md", "2-summary.md"]
    assert not (tmp_path / ".kesmo_optimizer" / "run_summaries.md").exists()


def test_second_call_replaces_and_keeps_higher_numbers(tmp_path):
    c.materialize_explore_run_artifacts(tmp_path, [{"tag": "a"}, {"tag": "b"}])
    c.materialize_explore_run_artifacts(tmp_path, [{"tag": "z"}])
    runs = tmp_path / ".kesmo_optimizer" / "runs"
    assert "- Tag: `z`" in read(runs / "1-summary.md")
    assert "- Tag: `b`" in read(runs / "2-summary.md")
    assert "Run 2" not in read(tmp_path / ".kesmo_optimizer" / "run_summaries.md")


def test_file_system_errors_are_pathlibs(tmp_path):
    (tmp_path / ".kesmo_optimizer").write_text("a file")
    with pytest.raises(NotADirectoryError) as err:
        c.materialize_explore_run_artifacts(tmp_path, [])
    assert err.value.errno == errno.ENOTDIR
    assert err.value.filename == str(tmp_path / ".kesmo_optimizer" / "runs")
    missing_parent = tmp_path / "no" / "such"
    c.materialize_explore_run_artifacts(missing_parent, [])  # parents are created
    assert (missing_parent / ".kesmo_optimizer" / "run_summaries.md").exists()


def test_lone_surrogate_truncates_then_raises_like_write_text(tmp_path):
    root = tmp_path / ".kesmo_optimizer"
    c.materialize_explore_run_artifacts(tmp_path, [{"tag": "old"}])
    with pytest.raises(UnicodeEncodeError):
        c.materialize_explore_run_artifacts(tmp_path, [{"tag": "bad \ud800"}])
    assert read(root / "runs" / "1-summary.md") == ""


def writers():
    """Every writer of the artifact tree, each called on the workspace `ws`."""
    from kesmo_agent_backend.optimizer import schemas as s

    snap = s.CodeSnapshot(root_path="/r")
    return {
        "explore runs": lambda ws: c.materialize_explore_run_artifacts(ws, [RUN]),
        "anchor runs": lambda ws: c.materialize_review_anchor_run_artifacts(ws, runs_before=[RUN], runs_after=[]),
        "regression runs": lambda ws: c.materialize_review_regression_run_artifacts(
            ws, anchor_runs_before=[], anchor_runs_after=[], regression_runs_before=[RUN], regression_runs_after=[]),
        "code": lambda ws: c.materialize_review_code_artifacts(ws, original_snapshot=snap, new_snapshot=snap),
        "grounding": lambda ws: c.materialize_grounding_artifacts(
            ws, active_environment_summaries=[], active_environment_documents=[]),
        "structure": lambda ws: c.materialize_structure_analysis_artifacts(ws, s.StructureAnalysisSchema()),
        "failure": lambda ws: c.materialize_failure_analysis_artifacts(ws, s.FailureAnalysisSchema()),
    }


@pytest.mark.parametrize("where", ["workspace", "root_name", "index_filename"])
def test_a_name_holding_nul_is_refused_before_anything_is_made(tmp_path, where):
    names = dict(root_name="runs", heading="H", index_filename="runs.md")
    ws = str(tmp_path / "ws")
    if where == "workspace":
        ws += "\0x"
    else:
        names[where] += "\0x"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        c._materialize_run_artifacts(ws, [RUN], **names)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("writer", writers().values(), ids=writers().keys())
def test_every_writer_refuses_a_workspace_holding_nul(tmp_path, writer):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        writer(str(tmp_path / "ws") + "\0x")
    assert os.listdir(tmp_path) == []
