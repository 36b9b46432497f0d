"""`compact_memory` and `report_optimization`, end to end with substituted agent runs."""

import pytest

from kesmo_agent_backend.optimizer import components as c, schemas as s
from support.apis_ops import Ops


@pytest.fixture
def ops(monkeypatch):
    return Ops(monkeypatch)


def compaction_input(**overrides):
    fields = dict(scope="agent", existing_contents="# Memory\n", allowed_headers=["Lessons"],
                  new_proposals=[s.MemoryUpdateProposalSchema(scope="agent", guidance_claim="check totals")])
    fields.update(overrides)
    return s.MemoryCompactionInputSchema(**fields)


def report_input():
    return s.OptimizationReportInputSchema(
        changes=[s.OptimizationReportChangeSchema(title="Totals", summary="sums right")])


# ---- compact_memory -------------------------------------------------------------------------------------


@pytest.mark.parametrize("answer", [
    # Returned as the compactor wrote it: headers outside the allowed ones and no caps checked here.
    s.MemoryCompactionOutputSchema(
        managed_sections=[s.MemoryManagedSectionSchema(header="Not allowed", bullets=["x" * 5000])],
        summary="s", rewrite_kind="merge"),
    # A reason without a status: the record itself makes it a failure, though the run succeeded.
    s.MemoryCompactionOutputSchema(failure_reason="nothing to merge"),
    # The runner's record for an unusable answer.
    s.MemoryCompactionOutputSchema(status="compaction_failed", failure_reason="empty memory compaction output",
                                   inconsistency="empty memory compaction output"),
])
def test_compaction_returns_the_runner_record_unchanged(ops, answer):
    data = compaction_input()
    ops.prompt("_build_memory_compaction_prompt")
    ops.agent("_run_memory_compaction_agent", answer)
    before = answer.model_dump()
    out = ops.run("compact_memory", data)
    assert out is answer and out.model_dump() == before
    assert ops.calls == [
        ("_build_memory_compaction_prompt", (data,), {}),
        ("_run_memory_compaction_agent", (), {"prompt": "PROMPT _build_memory_compaction_prompt", "model": "gpt-5.4"}),
    ]
    assert ops.created_dirs == []


@pytest.mark.parametrize("where", ["prompt", "agent"])
def test_compaction_errors_become_compaction_failed(ops, where):
    error = ModuleNotFoundError("No module named 'agents'")
    ops.prompt("_build_memory_compaction_prompt", error if where == "prompt" else None)
    ops.agent("_run_memory_compaction_agent", error)
    out = ops.run("compact_memory", compaction_input())
    assert out.model_dump() == s.MemoryCompactionOutputSchema(
        status="compaction_failed", failure_reason="No module named 'agents'").model_dump()
    assert ops.names()[-1] == ("_build_memory_compaction_prompt" if where == "prompt"
                               else "_run_memory_compaction_agent")


def test_compaction_with_the_real_prompt_builder_and_an_unencodable_summary(ops):
    # The payload is JSON: the encoder's error ends the operation before any agent run.
    ops.agent("_run_memory_compaction_agent")
    out = ops.run("compact_memory", compaction_input(document_summary={"when": object()}))
    assert out.status == "compaction_failed"
    assert out.failure_reason == "Object of type object is not JSON serializable"
    assert ops.calls == []


# ---- report_optimization --------------------------------------------------------------------------------


def test_report_returns_the_reporter_report(ops):
    data = report_input()
    report = s.OptimizationReportOutputSchema(
        changes=[s.OptimizationReportChangeTitleSchema(title="Totals")], title="Run report", summary="One fix.")
    ops.prompt("_build_optimization_report_prompt")
    ops.agent("_run_optimization_report_agent", c.OptimizationReportAgentResult(report=report))
    assert ops.run("report_optimization", data) is report
    assert ops.calls == [
        ("_build_optimization_report_prompt", (data,), {}),
        ("_run_optimization_report_agent", (), {"prompt": "PROMPT _build_optimization_report_prompt",
                                                "model": "gpt-5.4"}),
    ]


DEFAULT_REPORT = {"changes": [], "title": "", "summary": "", "inconsistency": ""}


@pytest.mark.parametrize("prompt_error, agent_result", [
    # An unusable answer: the parsed record and its error text are both dropped.
    (None, c.OptimizationReportAgentResult(
        report=s.OptimizationReportOutputSchema(
            title="T", summary=" ",
            inconsistency="invalid optimization report JSON: report must include title and summary"),
        parse_error="invalid optimization report JSON: report must include title and summary")),
    (None, c.OptimizationReportAgentResult(
        report=s.OptimizationReportOutputSchema(inconsistency="empty optimization report output"),
        parse_error="empty optimization report output")),
    (None, ModuleNotFoundError("No module named 'agents'")),
    (ValueError("bad input"), None),
])
def test_report_failures_give_the_all_default_report(ops, prompt_error, agent_result):
    ops.prompt("_build_optimization_report_prompt", prompt_error)
    ops.agent("_run_optimization_report_agent", agent_result)
    out = ops.run("report_optimization", report_input())
    assert type(out) is s.OptimizationReportOutputSchema
    assert out.model_dump() == DEFAULT_REPORT


@pytest.mark.parametrize("op", ["compact_memory", "report_optimization"])
def test_cancellation_is_not_mapped(ops, op):
    import asyncio

    ops.agent("_run_memory_compaction_agent", asyncio.CancelledError())
    ops.agent("_run_optimization_report_agent", asyncio.CancelledError())
    data = compaction_input() if op == "compact_memory" else report_input()
    with pytest.raises(asyncio.CancelledError):
        ops.run(op, data)


def test_real_prompts_reach_the_agents(ops):
    answer = s.MemoryCompactionOutputSchema(summary="ok")
    ops.agent("_run_memory_compaction_agent", answer)
    report = s.OptimizationReportOutputSchema(title="T", summary="S")
    ops.agent("_run_optimization_report_agent", c.OptimizationReportAgentResult(report=report))
    assert ops.run("compact_memory", compaction_input()) is answer
    assert ops.run("report_optimization", report_input()) is report
    prompts = [kwargs["prompt"] for _, _, kwargs in ops.calls]
    assert "check totals" in prompts[0] and "sums right" in prompts[1]


# ---- through the real runners and the Agents SDK ----------------------------------------------------------


def test_missing_agent_sdk(ops, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "agents", None)
    out = ops.run("compact_memory", compaction_input())
    assert (out.status, out.failure_reason) == ("compaction_failed", "import of agents halted; None in sys.modules")
    assert ops.run("report_optimization", report_input()).model_dump() == DEFAULT_REPORT


def test_compaction_and_report_through_the_sdk(ops, model_service):
    import json

    from support.model_service import http_error, message

    compacted = {"managed_sections": [{"header": "Lessons", "bullets": ["check totals"]}],
                 "summary": "merged", "rationale": "dupes", "rewrite_kind": "merge"}
    model_service.script(
        message("```json\n" + json.dumps(compacted) + "\n```"),
        message('{"title": "Run report", "summary": "One fix.", "changes": [{"title": "Totals"}]}'),
        message('{"title": "Run report", "summary": "  "}'),
        http_error(400, "model refused"),
    )
    out = ops.run("compact_memory", compaction_input())
    assert (out.status, out.summary, out.managed_sections[0].bullets) == ("compacted", "merged", ["check totals"])
    report = ops.run("report_optimization", report_input())
    assert (report.title, report.summary, [c.title for c in report.changes]) == ("Run report", "One fix.", ["Totals"])
    assert ops.run("report_optimization", report_input()).model_dump() == DEFAULT_REPORT
    failed = ops.run("compact_memory", compaction_input())
    assert failed.status == "compaction_failed" and "model refused" in failed.failure_reason
    assert [r["model"] for r in model_service.requests] == ["gpt-5.4"] * 4
    assert "check totals" in json.dumps(model_service.requests[0])
