"""The scripted model service driven by the real Agents SDK."""

import asyncio
from pathlib import Path

import pytest

from support.model_service import create_file, delete_file, http_error, message, shell_call, update_file


def _run(agent, prompt, **kwargs):
    from agents import Runner

    return asyncio.run(Runner.run(agent, input=prompt, **kwargs))


def test_shell_call_round_trip(model_service):
    from agents import Agent, ModelSettings, ShellTool

    seen = []

    def executor(request):
        seen.append((list(request.data.action.commands), request.data.action.timeout_ms))
        return "out:" + "|".join(request.data.action.commands)

    model_service.script(shell_call(["ls", "cat a.txt"], timeout_ms=2500), message("all done"))
    agent = Agent(
        name="Explorer",
        instructions="Look around.",
        model="gpt-test",
        model_settings=ModelSettings(verbosity="low"),
        tools=[ShellTool(executor=executor)],
    )
    result = _run(agent, "What is here?", max_turns=3)

    assert result.final_output == "all done"
    assert seen == [(["ls", "cat a.txt"], 2500)]
    assert model_service.remaining == 0 and model_service.unexpected == []
    first, second = model_service.requests
    for request in (first, second):
        assert request["model"] == "gpt-test"
        assert request["instructions"] == "Look around."
        assert request["text"]["verbosity"] == "low"
        assert [tool["type"] for tool in request["tools"]] == ["shell"]
    assert first["input"] == [{"role": "user", "content": "What is here?"}]
    # The second request resends the history with the shell output appended.
    (call,) = model_service.input_items("shell_call", request=1)
    (output,) = model_service.input_items("shell_call_output", request=1)
    assert output["call_id"] == call["call_id"]
    assert output["output"][0]["stdout"] == "out:ls|cat a.txt"


def test_apply_patch_round_trip(model_service, tmp_path):
    from agents import Agent, ApplyPatchTool, apply_diff

    class Editor:
        def create_file(self, op):
            (tmp_path / op.path).write_text(apply_diff("", op.diff, mode="create"))
            return f"Created {op.path}"

        def update_file(self, op):
            target = tmp_path / op.path
            target.write_text(apply_diff(target.read_text(), op.diff))
            return f"Updated {op.path}"

        def delete_file(self, op):
            (tmp_path / op.path).unlink()
            return f"Deleted {op.path}"

    model_service.script(
        create_file("a.txt", "+one\n+two\n"),
        [update_file("a.txt", "@@\n one\n-two\n+three\n"), create_file("b.txt", "+gone\n")],
        delete_file("b.txt"),
        message("edited"),
    )
    tools = [ApplyPatchTool(editor=Editor())]
    agent = Agent(name="Editor", instructions="Edit.", model="gpt-test", tools=tools)
    result = _run(agent, "Edit the files.")

    assert result.final_output == "edited"
    assert (tmp_path / "a.txt").read_text() == "one\nthree"
    assert not (tmp_path / "b.txt").exists()
    assert [tool["type"] for tool in model_service.requests[0]["tools"]] == ["apply_patch"]
    outputs = model_service.input_items("apply_patch_call_output")
    replies = [(item["status"], item["output"]) for item in outputs]
    assert replies == [
        ("completed", "Created a.txt"),
        ("completed", "Updated a.txt"),
        ("completed", "Created b.txt"),
        ("completed", "Deleted b.txt"),
    ]


def test_http_error_reaches_the_caller(model_service):
    from agents import Agent

    model_service.script(http_error(400, "scripted refusal"))
    agent = Agent(name="Plain", instructions="Answer.", model="gpt-test")
    with pytest.raises(Exception, match="scripted refusal"):
        _run(agent, "Hello")
    assert len(model_service.requests) == 1


def test_running_out_of_script_is_reported(model_service):
    from agents import Agent

    agent = Agent(name="Plain", instructions="Answer.", model="gpt-test")
    with pytest.raises(Exception, match="no reply left"):
        _run(agent, "Hello")
    assert model_service.unexpected == ["request after the script ran out"]
