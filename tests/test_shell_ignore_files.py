"""rg's ignore files: honoured inside the workspace, never a way to read a file outside it."""

import pytest

from kesmo_agent_backend.optimizer import components as c

SECRET = "IGNORE-SECRET"  # written as a glob that does not parse: rg prints such lines when it reads them


@pytest.fixture
def ws(tmp_path):
    base = tmp_path.resolve()
    (base / "outside" / "gitdir" / "info").mkdir(parents=True)
    (base / "outside" / "patterns").write_text(SECRET + "-LINK[\nkept.txt\n")  # read, it would hide kept.txt
    (base / "outside" / "gitdir" / "info" / "exclude").write_text(SECRET + "-GITDIR[\n")
    (base / "outside" / "gitdir" / "commondir").write_text(".\n")
    ws = base / "ws"
    (ws / "sub").mkdir(parents=True)
    (ws / ".ignore").write_text("skipped.txt\n")
    for name in ["kept.txt", "skipped.txt", "sub/inner.txt"]:
        (ws / name).write_text("needle\n")
    return ws


def listed(ws, command):
    reply = c._run_read_only_shell_command(ws, command, 5000)
    assert reply.startswith("$ "), reply
    assert SECRET not in reply, reply
    return sorted(line for line in reply.splitlines()[1:-1] if line)


PLANTS = {
    "parent": lambda ws: (ws.parent / ".ignore").write_text(SECRET + "-PARENT[\n"),
    "linked": lambda ws: (ws / "sub" / ".rgignore").symlink_to(ws.parent / "outside" / "patterns"),
    "linked-git": lambda ws: (ws / ".git").symlink_to(ws.parent / "outside" / "gitdir"),
    "gitdir-file": lambda ws: (ws / ".git").write_text(f"gitdir: {ws.parent}/outside/gitdir\n"),
    "linked-exclude": lambda ws: (
        (ws / ".git" / "info").mkdir(parents=True),
        (ws / ".git" / "info" / "exclude").symlink_to(ws.parent / "outside" / "patterns"),
    ),
}


@pytest.mark.parametrize("sandbox", [True, False], ids=["landlock", "grammar-only"])
@pytest.mark.parametrize("plant", PLANTS)
def test_ignore_files_that_lead_outside_are_not_read(ws, monkeypatch, sandbox, plant):
    if not sandbox:
        monkeypatch.setenv("KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    PLANTS[plant](ws)
    # Nothing outside is read: rg runs without ignore files, so the ignored file shows too.
    assert listed(ws, "rg --files") == ["kept.txt", "skipped.txt", "sub/inner.txt"]
    assert listed(ws, "echo sub | xargs rg -l needle") == ["sub/inner.txt"]
    assert "inner.txt" in listed(ws, "cd sub && rg --debug -l needle")  # the debug lines name no secret


@pytest.mark.parametrize("sandbox", [True, False], ids=["landlock", "grammar-only"])
def test_ignore_files_inside_are_honoured(ws, monkeypatch, sandbox):
    if not sandbox:
        monkeypatch.setenv("KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    (ws / ".git" / "info").mkdir(parents=True)
    (ws / ".git" / "info" / "exclude").write_text("inner.txt\n")
    # A user-wide ignore file is not read, even where HOME is the workspace and names one outside.
    (ws / ".gitconfig").write_text(f"[core]\n  excludesFile = {ws.parent}/outside/patterns\n")
    assert listed(ws, "rg --files") == ["kept.txt"]
    assert listed(ws, "rg -l needle . sub") == ["./kept.txt"]
