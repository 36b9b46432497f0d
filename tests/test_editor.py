"""The workspace apply-patch editor of the editing agent."""

import asyncio
import os
import sys
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import components
from support.model_service import create_file, delete_file, message, update_file
from support.special_files import KINDS, WaitingWriter, make_special

Editor = components._WorkspaceApplyPatchEditor


class Op:
    def __init__(self, path, diff=None):
        self.path = path
        self.diff = diff


def _tree(root):
    """Every entry below `root` with its kind and content, to show that nothing changed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath, name)
            if p.is_symlink():
                out[str(p)] = ("link", os.readlink(p))
            elif p.is_dir():
                out[str(p)] = ("dir", None)
            else:
                out[str(p)] = ("file", p.read_bytes())
    return out


@pytest.fixture
def identity_normalizer(monkeypatch):
    """Confinement must hold whatever the normalizer lets through: test it with one that lets all through."""
    calls = []

    def normalize(path):
        calls.append(path)
        return path

    monkeypatch.setattr(components, "_normalize_relative_path", normalize, raising=False)
    return calls


@pytest.fixture
def ws(tmp_path):
    """A workspace `ws` beside an `outside` folder with a secret file."""
    (tmp_path / "ws").mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_text("secret\n")
    return tmp_path / "ws"


def test_root_is_resolved_and_kept_as_the_only_state(tmp_path, ws):
    (tmp_path / "alias").symlink_to(ws)
    editor = Editor(tmp_path / "alias" / "sub" / "..")
    assert vars(editor) == {"_workspace_root": ws.resolve()}
    assert type(editor._workspace_root) is type(Path())
    assert Editor.__module__ == "kesmo_agent_backend.optimizer.components"
    assert Editor.__bases__ == (object,)


def test_create_update_delete_with_their_replies(ws, identity_normalizer):
    editor = Editor(ws)
    assert editor.create_file(Op("pkg/deep/a.py", "+one\n+two\n")) == "Created pkg/deep/a.py"
    assert (ws / "pkg/deep/a.py").read_text() == "one\ntwo"
    assert editor.update_file(Op("pkg/deep/a.py", "@@\n one\n-two\n+three\n")) == "Updated pkg/deep/a.py"
    assert (ws / "pkg/deep/a.py").read_text() == "one\nthree"
    # create replaces an existing file whole
    assert editor.create_file(Op("pkg/deep/a.py", "+fresh\n")) == "Created pkg/deep/a.py"
    assert (ws / "pkg/deep/a.py").read_text() == "fresh"
    assert editor.delete_file(Op("pkg/deep/a.py")) == "Deleted pkg/deep/a.py"
    assert not (ws / "pkg/deep/a.py").exists() and (ws / "pkg/deep").is_dir()
    # deleting what is not there changes nothing and still replies
    assert editor.delete_file(Op("pkg/none.py")) == "Deleted pkg/none.py"
    assert editor.delete_file(Op("no/such/dir/x")) == "Deleted no/such/dir/x"
    assert identity_normalizer == ["pkg/deep/a.py"] * 4 + ["pkg/none.py", "no/such/dir/x"]


def test_the_modules_normalizer_is_used(ws):
    editor = Editor(ws)
    assert editor.create_file(Op("./pkg//a.py", "+x\n")) == "Created ./pkg//a.py"
    assert (ws / "pkg/a.py").read_text() == "x"
    assert editor.delete_file(Op("pkg/./a.py")) == "Deleted pkg/./a.py"
    assert not (ws / "pkg/a.py").exists()


def test_create_with_empty_or_missing_diff(ws):
    from agents import apply_diff

    editor = Editor(ws)
    for diff in (None, ""):
        assert editor.create_file(Op("empty.txt", diff)) == "Created empty.txt"
        assert (ws / "empty.txt").read_text() == apply_diff("", "", mode="create")


def test_update_reads_universal_newlines_and_writes_utf8(ws):
    (ws / "crlf.txt").write_bytes("eins\r\nzwei\rdrei ä\r\n".encode())
    Editor(ws).update_file(Op("crlf.txt", "@@\n eins\n-zwei\n+ZWEI 😀\n"))
    assert (ws / "crlf.txt").read_bytes() == "eins\nZWEI 😀\ndrei ä\n".encode()


def test_update_errors_leave_everything_as_it_was(ws):
    editor = Editor(ws)
    with pytest.raises(FileNotFoundError) as err:
        editor.update_file(Op("new/missing.txt", "@@\n-a\n+b\n"))
    assert err.value.filename == str(ws / "new/missing.txt")
    assert not (ws / "new").exists()

    (ws / "keep.txt").write_text("alpha\nbeta\n")
    with pytest.raises(ValueError):
        editor.update_file(Op("keep.txt", "@@\n-not there\n+x\n"))
    assert (ws / "keep.txt").read_text() == "alpha\nbeta\n"

    (ws / "latin.txt").write_bytes(b"caf\xe9\n")
    with pytest.raises(UnicodeDecodeError):
        editor.update_file(Op("latin.txt", "@@\n-x\n+y\n"))
    assert (ws / "latin.txt").read_bytes() == b"caf\xe9\n"


def test_text_that_cannot_be_encoded_does_not_truncate_the_file(ws, monkeypatch):
    import agents

    (ws / "keep.txt").write_text("alpha\n")
    monkeypatch.setattr(agents, "apply_diff", lambda text, diff, mode="default": "bad \ud800")
    with pytest.raises(UnicodeEncodeError):
        Editor(ws).update_file(Op("keep.txt", "@@\n-alpha\n+x\n"))
    assert (ws / "keep.txt").read_text() == "alpha\n"


def _in_child(ws, body):
    """Runs `body` in a fresh interpreter that has `editor` (on `ws`) and `Op`; returns the lines it printed.
    A child stands in for a process limit, and a call that blocks fails by the time-out instead of hanging."""
    import subprocess

    code = (
        "import resource, sys\n"
        "from kesmo_agent_backend.optimizer import components\n"
        "class Op:\n"
        "    def __init__(self, path, diff):\n"
        "        self.path, self.diff = path, diff\n"
        "editor = components._WorkspaceApplyPatchEditor(sys.argv[1])\n"
    ) + body
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code, str(ws)], capture_output=True, text=True, env=env, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_a_failed_write_keeps_the_old_content(ws):
    """A size limit (standing in for a full disk) stops the write part-way: the old file stays whole."""
    old = "".join(f"line {i}\n" for i in range(2000))
    (ws / "big.txt").write_text(old)
    os.chmod(ws / "big.txt", 0o640)
    printed = _in_child(ws, (
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "try:\n"
        "    editor.update_file(Op('big.txt', '@@\\n-line 0\\n+' + 'x' * 20000 + '\\n'))\n"
        "except OSError as e:\n"
        "    print(e.errno, e.filename)\n"
    ))
    assert printed == [f"{__import__('errno').EFBIG} {ws / 'big.txt'}"]
    assert (ws / "big.txt").read_text() == old and os.listdir(ws) == ["big.txt"]

    # a successful replacement keeps the permission bits
    Editor(ws).update_file(Op("big.txt", "@@\n-line 0\n+line zero\n"))
    assert (ws / "big.txt").read_text().startswith("line zero\nline 1\n")
    assert (ws / "big.txt").stat().st_mode & 0o7777 == 0o640 and os.listdir(ws) == ["big.txt"]


def test_what_it_makes_has_modes_of_its_own_whatever_the_umask(ws):
    """The agents' commands may read the workspace as a uid of their own: what the editor makes is readable by
    every user (beneath the workspace's closed top); a file it replaces keeps its mode."""
    (ws / "kept.py").write_text("old\n")
    os.chmod(ws / "kept.py", 0o600)
    _in_child(ws, (
        "import os\n"
        "os.umask(0o077)\n"
        "editor.create_file(Op('new/deep/made.py', '+new\\n'))\n"
        "editor.create_file(Op('kept.py', '+replaced\\n'))\n"
    ))
    modes = {p: oct((ws / p).stat().st_mode & 0o7777) for p in ("new", "new/deep", "new/deep/made.py", "kept.py")}
    assert modes == {"new": "0o755", "new/deep": "0o755", "new/deep/made.py": "0o644", "kept.py": "0o600"}
    assert (ws / "kept.py").read_text() == "replaced"


@pytest.mark.parametrize("kind", KINDS)
def test_a_special_file_is_refused_without_being_opened(ws, kind):
    import shutil

    make_special(ws / "pipe", kind)
    # A writer waiting on a FIFO is let go by any reader: the editor must not be one.
    waiting = WaitingWriter(ws / "pipe") if kind == "fifo" else None
    try:
        printed = _in_child(ws, (
            "for method in (editor.create_file, editor.update_file):\n"
            "    try:\n"
            "        method(Op('pipe', '+x\\n'))\n"
            "    except OSError as e:\n"
            "        print(type(e).__name__, str(e))\n"
        ))
        assert waiting is None or not waiting.released()
    finally:
        if waiting:
            waiting.close()
    message = f"{shutil.SpecialFileError.__name__} Not a regular file: {str(ws / 'pipe')!r}"
    assert printed == [message, message]
    assert os.listdir(ws) == ["pipe"] and not (ws / "pipe").is_file()
    assert Editor(ws).delete_file(Op("pipe")) == "Deleted pipe" and os.listdir(ws) == []


@pytest.mark.parametrize("made", [None, b"bytes"], ids=repr)
def test_a_diff_result_that_is_no_text_is_refused_like_write_text(ws, monkeypatch, made):
    import agents

    (ws / "keep.txt").write_text("alpha\n")
    monkeypatch.setattr(agents, "apply_diff", lambda text, diff, mode="default": made)
    editor = Editor(ws)
    for method in (editor.update_file, editor.create_file):
        with pytest.raises(TypeError) as err:
            method(Op("keep.txt", "@@\n-alpha\n+x\n"))
        assert str(err.value) == f"data must be str, not {type(made).__name__}"
    assert (ws / "keep.txt").read_text() == "alpha\n"


def test_failed_create_leaves_parents_but_no_file(ws):
    with pytest.raises(ValueError):
        Editor(ws).create_file(Op("made/here/f.txt", "no plus sign\n"))
    assert (ws / "made/here").is_dir() and not (ws / "made/here/f.txt").exists()


def test_path_of_the_root_itself_fails_on_the_directory(ws):
    editor = Editor(ws)
    assert editor._resolve_path(".") == ws.resolve()
    for method in (editor.create_file, editor.update_file, editor.delete_file):
        with pytest.raises(IsADirectoryError) as err:
            method(Op(".", "+x\n"))
        assert err.value.filename == str(ws.resolve())
    assert ws.is_dir()


def test_a_file_in_the_way_of_the_parents(ws):
    (ws / "f").write_text("x")
    editor = Editor(ws)
    with pytest.raises(FileExistsError) as err:
        editor.create_file(Op("f/x.txt", "+y\n"))
    assert err.value.filename == str(ws / "f")
    with pytest.raises(NotADirectoryError) as err:
        editor.create_file(Op("f/x/y.txt", "+y\n"))
    assert err.value.filename == str(ws / "f/x")
    assert (ws / "f").read_text() == "x"


@pytest.mark.parametrize(
    "path",
    [
        "../outside/secret.txt",
        "../outside/new.txt",
        "a/../../outside/new.txt",
        "{outside}/new.txt",  # absolute
        "/etc/passwd",
        "../ws2/new.txt",  # a sibling whose name begins with the root's name
        "out_link/secret.txt",  # a link inside the workspace that points outside
        "out_link/new/deep.txt",
        "dangling",  # a link to a file outside that does not exist yet
        "dangling_dir/x.txt",
        "chain",  # a link to a link to outside
        "inner/../out_link/secret.txt",
    ],
)
@pytest.mark.parametrize("normalizer", ["module", "identity"])
def test_paths_that_escape_are_refused_before_anything_changes(tmp_path, ws, path, normalizer, request):
    if normalizer == "identity":
        request.getfixturevalue("identity_normalizer")
    outside = tmp_path / "outside"
    (tmp_path / "ws2").mkdir()
    (ws / "inner").mkdir()
    (ws / "out_link").symlink_to(outside)
    (ws / "dangling").symlink_to(outside / "planted.txt")
    (ws / "dangling_dir").symlink_to(tmp_path / "planted_dir")
    (ws / "chain").symlink_to("out_link/secret.txt")
    path = path.format(outside=outside)
    before = _tree(tmp_path)
    editor = Editor(ws)
    for method in (editor.create_file, editor.update_file, editor.delete_file, editor._resolve_path):
        arg = path if method == editor._resolve_path else Op(path, "+planted\n")
        with pytest.raises(ValueError) as err:
            method(arg)
        assert str(err.value) == "Workspace path escapes root: " + path
        cause = err.value.__cause__
        assert type(cause) is ValueError and "is not in the subpath of" in str(cause)
    assert _tree(tmp_path) == before


def test_links_inside_the_workspace_are_followed(ws):
    (ws / "real").mkdir()
    (ws / "real/t.txt").write_text("old\n")
    (ws / "alias").symlink_to("real")
    (ws / "file_link").symlink_to("real/t.txt")
    editor = Editor(ws)
    assert editor._resolve_path("alias/t.txt") == ws / "real/t.txt"
    assert editor.update_file(Op("file_link", "@@\n-old\n+new\n")) == "Updated file_link"
    assert (ws / "real/t.txt").read_text() == "new\n" and (ws / "file_link").is_symlink()
    assert editor.create_file(Op("alias/sub/n.txt", "+n\n")) == "Created alias/sub/n.txt"
    assert (ws / "real/sub/n.txt").read_text() == "n"
    assert editor.delete_file(Op("file_link")) == "Deleted file_link"
    assert not (ws / "real/t.txt").exists() and (ws / "file_link").is_symlink()


def test_resolution_matches_the_hosts(tmp_path, ws, identity_normalizer):
    (ws / "d/e").mkdir(parents=True)
    (ws / "up").symlink_to("d/e")
    (ws / "abs").symlink_to(ws / "d")
    (ws / "self").symlink_to(".")
    (ws / "loop_a").symlink_to("loop_b")
    (ws / "loop_b").symlink_to("loop_a")
    (ws / "dangling_in").symlink_to("d/later/x")
    editor = Editor(ws)
    for path in ["up/..", "up/../../d", "abs/e/../..", "self/self/d", "d//e/./", "dangling_in", "loop_a/../d",
                 "missing/../d", "up/../e/../../d/e"]:
        assert editor._resolve_path(path) == (ws / path).resolve(), path
    with pytest.raises(RuntimeError, match="Symlink loop from"):
        editor._resolve_path("loop_a/x")
    with pytest.raises(RuntimeError) as err:
        (ws / "loop_a/x").resolve()
    with pytest.raises(RuntimeError, match=str(err.value)):
        editor._resolve_path("loop_a/x")


def test_a_link_the_hosts_resolution_keeps_fails_as_following_it_would(ws):
    """`l` leads back to itself through a missing directory: the host's `resolve` keeps it, the host's file
    operations then follow it and fail (or find nothing to delete); the editor reports the same, unfollowed."""
    (ws / "l").symlink_to("new/../l")
    editor = Editor(ws)
    assert editor._resolve_path("l/x.txt") == ws / "l/x.txt" == (ws / "l/x.txt").resolve()
    cases = [
        ("create_file", "l", FileNotFoundError, ws / "l"),
        ("create_file", "l/x.txt", FileExistsError, ws / "l"),
        ("create_file", "l/x/y.txt", FileExistsError, ws / "l"),
        ("update_file", "l", FileNotFoundError, ws / "l"),
        ("update_file", "l/x.txt", FileNotFoundError, ws / "l/x.txt"),
    ]
    for method, path, error, filename in cases:
        with pytest.raises(error) as err:
            getattr(editor, method)(Op(path, "+x\n"))
        assert err.value.filename == str(filename), (method, path)
    assert editor.delete_file(Op("l")) == "Deleted l"
    assert editor.delete_file(Op("l/x.txt")) == "Deleted l/x.txt"
    assert sorted(os.listdir(ws)) == ["l"] and os.readlink(ws / "l") == "new/../l"


def test_never_writes_through_a_link_that_appears_after_the_check(tmp_path, ws, monkeypatch):
    """A link swapped in between confinement and writing must not be followed out of the workspace."""
    import agents

    outside = tmp_path / "outside"
    (ws / "sub").mkdir()
    (ws / "t.txt").write_text("old\n")
    real_apply_diff = agents.apply_diff

    def swap_directory(text, diff, mode="default"):
        (ws / "sub").rename(ws / "sub_old")
        (ws / "sub").symlink_to(outside)
        return real_apply_diff(text, diff, mode=mode)

    def swap_file(text, diff, mode="default"):
        (ws / "t.txt").unlink()
        (ws / "t.txt").symlink_to(outside / "secret.txt")
        return real_apply_diff(text, diff, mode=mode)

    before = _tree(outside)
    monkeypatch.setattr(agents, "apply_diff", swap_directory)
    Editor(ws).create_file(Op("sub/secret.txt", "+planted\n"))
    assert (ws / "sub_old/secret.txt").read_text() == "planted"  # the directory that was checked

    monkeypatch.setattr(agents, "apply_diff", swap_file)
    with pytest.raises(OSError) as err:
        Editor(ws).update_file(Op("t.txt", "@@\n-old\n+planted\n"))
    assert err.value.errno == __import__("errno").ELOOP
    monkeypatch.undo()
    assert _tree(outside) == before


def test_normalizer_is_looked_up_when_called_and_replies_keep_the_models_text(ws, monkeypatch):
    monkeypatch.setattr(components, "_normalize_relative_path", lambda p: p.strip("/ "), raising=False)
    editor = Editor(ws)
    assert editor.create_file(Op(" /x/y.txt ", "+z\n")) == "Created  /x/y.txt "
    assert (ws / "x/y.txt").read_text() == "z"

    class Refused(Exception):
        pass

    def refuse(path):
        raise Refused(path)

    monkeypatch.setattr(components, "_normalize_relative_path", refuse)
    with pytest.raises(Refused):
        editor.delete_file(Op("x/y.txt"))
    assert (ws / "x/y.txt").exists()


def test_a_missing_sdk_fails_create_and_update_only(ws, monkeypatch):
    (ws / "t.txt").write_text("a\n")
    monkeypatch.setitem(sys.modules, "agents", None)
    editor = Editor(ws)
    for method in (editor.create_file, editor.update_file):
        with pytest.raises(ImportError):
            method(Op("t.txt", "+b\n"))
    assert (ws / "t.txt").read_text() == "a\n"
    assert editor.delete_file(Op("t.txt")) == "Deleted t.txt"


def test_through_the_sdks_apply_patch_tool(ws, model_service):
    from agents import Agent, ApplyPatchTool, Runner

    model_service.script(
        create_file("src/m.py", "+x = 1\n"),
        update_file("src/m.py", "@@\n-x = 1\n+x = 2\n"),
        [create_file("../escape.txt", "+no\n"), delete_file("src/m.py")],
        message("done"),
    )
    tools = [ApplyPatchTool(editor=Editor(ws))]
    agent = Agent(name="Editing", instructions="Edit.", model="gpt-test", tools=tools)
    result = asyncio.run(Runner.run(agent, input="Edit it.", max_turns=6))

    assert result.final_output == "done"
    outputs = model_service.input_items("apply_patch_call_output")
    assert [(o["status"], o["output"]) for o in outputs[:2] + outputs[3:]] == [
        ("completed", "Created src/m.py"),
        ("completed", "Updated src/m.py"),
        ("completed", "Deleted src/m.py"),
    ]
    assert outputs[2]["status"] == "failed"
    assert "Workspace path escapes root: ../escape.txt" in outputs[2]["output"]
    assert not (ws.parent / "escape.txt").exists() and not (ws / "src/m.py").exists()
