"""Code-diff artifacts: the original code and `code_diff.md`."""

import difflib
import shutil
import subprocess
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s
from kesmo_agent_backend.optimizer import utils


def snap(files, cls=True):
    if not cls:
        return NS(files=[NS(path=p, content=t) for p, t in files])
    return s.CodeSnapshot(
        root_path="/r", files=[s.CodeFileEntry(path=p, content=t, size_bytes=len(t), content_hash="h") for p, t in files]
    )


NO_CHANGES = "# Code Diff\n\nNo file content changes recorded.\n"


def test_no_files_or_no_changes():
    assert c._render_code_diff_markdown(None, None) == NO_CHANGES
    assert c._render_code_diff_markdown({"files": [1]}, NS(files=None)) == NO_CHANGES
    same = [("a.py", "x\n"), ("b.py", "y")]
    assert c._render_code_diff_markdown(snap(same), snap(list(reversed(same)))) == NO_CHANGES


def test_whole_document_of_added_deleted_changed_and_line_end_only_files():
    original = snap([("z.py", "keep\nold\n"), ("gone.txt", "bye\n"), ("crlf.txt", "a\r\nb\r\n"), ("Empty", "")])
    new = snap([("z.py", "keep\nnew\n"), ("crlf.txt", "a\nb\n"), ("added.md", "one\ntwo"), ("blank.txt", "")])
    expected = (
        "# Code Diff\n"
        "\n"
        "## Empty\n"
        "\n"
        "No textual diff available.\n"
        "\n"
        "## added.md\n"
        "\n"
        "```diff\n"
        "--- a/added.md\n"
        "+++ b/added.md\n"
        "@@ -0,0 +1,2 @@\n"
        "+one\n"
        "+two\n"
        "```\n"
        "\n"
        "## blank.txt\n"
        "\n"
        "No textual diff available.\n"
        "\n"
        "## crlf.txt\n"
        "\n"
        "No textual diff available.\n"
        "\n"
        "## gone.txt\n"
        "\n"
        "```diff\n"
        "--- a/gone.txt\n"
        "+++ b/gone.txt\n"
        "@@ -1 +0,0 @@\n"
        "-bye\n"
        "```\n"
        "\n"
        "## z.py\n"
        "\n"
        "```diff\n"
        "--- a/z.py\n"
        "+++ b/z.py\n"
        "@@ -1,2 +1,2 @@\n"
        " keep\n"
        "-old\n"
        "+new\n"
        "```\n"
    )
    assert c._render_code_diff_markdown(original, new) == expected
    # Any object with the same attribute names serves.
    plain_original = NS(files=[NS(path=f.path, content=f.content) for f in original.files])
    assert c._render_code_diff_markdown(plain_original, new) == expected


def test_later_entry_of_a_path_wins_and_contents_are_read_loosely():
    original = NS(files=[NS(path="p", content="first\n"), NS(path="p", content="same\n"), NS(content=None)])
    new = NS(files=[NS(path="p", content="same\n"), NS(path="", content=0)])
    assert c._render_code_diff_markdown(original, new) == NO_CHANGES
    numbers = c._render_code_diff_markdown(NS(files=[NS(path="n", content=12)]), NS(files=[NS(path="n", content=13)]))
    assert "-12\n+13\n" in numbers


def test_sections_follow_difflib_for_every_changed_file():
    rnd_files = {f"src/m{i}.py": "\n".join(f"line {j}" for j in range(i * 7)) for i in range(1, 6)}
    changed = {p: t.replace("line 3", "LINE 3").replace("line 20", "") for p, t in rnd_files.items()}
    doc = c._render_code_diff_markdown(snap(rnd_files.items()), snap(changed.items()))
    for path in sorted(rnd_files):
        lines = list(difflib.unified_diff(rnd_files[path].splitlines(), changed[path].splitlines(),
                                          f"a/{path}", f"b/{path}", lineterm=""))
        if lines:
            assert "## " + path + "\n\n```diff\n" + "\n".join(lines) + "\n```\n" in doc


def test_a_replaced_unified_diff_is_used(monkeypatch):
    calls = []

    def fake(a, b, fromfile, tofile, lineterm="\n"):
        calls.append((a, b, fromfile, tofile, lineterm))
        return ["FAKE"]

    monkeypatch.setattr(c, "unified_diff", fake)
    doc = c._render_code_diff_markdown(snap([("f", "a\nb")]), snap([("f", "a\nc")]))
    assert doc == "# Code Diff\n\n## f\n\n```diff\nFAKE\n```\n"
    assert calls == [(["a", "b"], ["a", "c"], "a/f", "b/f", "")]


def test_materialize_review_code_artifacts(tmp_path):
    # The last path fits beneath the workspace, but not once under the original code's folder as well.
    long = "/".join(["g" * 199] * 20) + "/" + "g" * 12 + "/y.py"
    original = snap([("pkg/a.py", "print(1)\n"), ("b.txt", "é\n"), (long, "y\n")])
    new = snap([("pkg/a.py", "print(2)\n"), ("b.txt", "é\n"), (long, "y\n")])
    c.materialize_review_code_artifacts(tmp_path, original_snapshot=original, new_snapshot=new)
    root = tmp_path / ".kesmo_optimizer"
    assert (root / "original_code" / "pkg" / "a.py").read_text() == "print(1)\n"
    assert (root / "original_code" / "b.txt").read_text(encoding="utf-8") == "é\n"
    read_back = utils.rebuild_code_snapshot_from_workspace(original, root / "original_code")
    assert {f.status.value for f in read_back.files} == {"unchanged"}
    assert (root / "code_diff.md").read_text(encoding="utf-8") == c._render_code_diff_markdown(original, new)
    with pytest.raises(TypeError):
        c.materialize_review_code_artifacts(tmp_path, original, new)


def test_outside_snapshot_writer_is_looked_up_when_called(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(c, "materialize_code_snapshot", lambda snapshot, directory: seen.append((snapshot, directory)))
    original = snap([("a", "1\n")])
    c.materialize_review_code_artifacts(tmp_path, original_snapshot=original, new_snapshot=original)
    assert seen == [(original, tmp_path / ".kesmo_optimizer" / "original_code")]
    assert type(seen[0][1]).__name__ == "PosixPath"


@pytest.mark.skipif(shutil.which("patch") is None, reason="patch is not installed")
def test_large_diff_in_the_document_applies_with_patch(tmp_path):
    a = "".join(f"row {i}\n" for i in range(20000))
    b = "".join(f"row {i}\n" if i % 2 == 0 else f"other {i}\n" for i in range(20000))
    doc = c._render_code_diff_markdown(snap([("big.txt", a)], cls=False), snap([("big.txt", b)], cls=False))
    body = doc.split("```diff\n", 1)[1].rsplit("```\n", 1)[0]
    (tmp_path / "big.txt").write_text(a)
    (tmp_path / "d.patch").write_text(body)
    subprocess.run(["patch", "-s", "-p1", "-i", "d.patch", "big.txt"], cwd=tmp_path, check=True)
    assert (tmp_path / "big.txt").read_text() == b
