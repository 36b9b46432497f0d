"""The C++ unified diff: difflib's format (and its pairing where difflib is affordable), checked by `patch`."""

import difflib
import random
import shutil
import subprocess

import pytest

from kesmo_agent_backend.optimizer import _test_diff as td


def difflib_text(a, b, path="f.txt"):
    return "".join(line + "\n" for line in difflib.unified_diff(a, b, "a/" + path, "b/" + path, lineterm=""))


def ours(a, b, path="f.txt"):
    return td.unified_diff(a, b, "a/" + path, "b/" + path)


@pytest.mark.parametrize(
    "text",
    ["", "\n", "a", "a\n", "a\nb", "a\r\nb\rc\n", "\n\n", "x\x0by\x0cz\x1c1\x1d2\x1e3\x1f4",
     "é\x85ü\u2028ß\u2029end", "\r", "\r\r\n", "tail\u2028"],
)
def test_line_splitting_is_str_splitlines(text):
    assert td.splitlines(text) == text.splitlines()


def test_equal_line_lists_give_nothing():
    assert ours([], []) == ""
    assert ours(["a", "b"], ["a", "b"]) == ""


def test_whole_texts_of_small_cases():
    # Written from the unified format, not from either implementation.
    assert ours([], ["x", "y"]) == "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"
    assert ours(["only"], []) == "--- a/f.txt\n+++ b/f.txt\n@@ -1 +0,0 @@\n-only\n"
    a = [str(i) for i in range(1, 11)]
    b = a[:4] + ["five"] + a[5:]
    assert ours(a, b) == (
        "--- a/f.txt\n+++ b/f.txt\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"
    )


def test_six_unchanged_lines_share_a_hunk_seven_do_not():
    base = [f"l{i}" for i in range(30)]
    six = list(base)
    six[5], six[12] = "X", "Y"
    seven = list(base)
    seven[5], seven[13] = "X", "Y"
    assert ours(base, six).count("@@ -") == 1
    assert ours(base, seven).count("@@ -") == 2


def test_same_as_difflib_on_random_small_cases():
    rnd = random.Random(11)
    for _ in range(1500):
        alphabet = [chr(97 + k) for k in range(rnd.randrange(1, 8))]
        a = [rnd.choice(alphabet) for _ in range(rnd.randrange(0, 40))]
        b = list(a)
        for _ in range(rnd.randrange(0, 8)):
            op = rnd.randrange(3)
            if op == 0 and b:
                del b[rnd.randrange(len(b))]
            elif op == 1:
                b.insert(rnd.randrange(len(b) + 1), rnd.choice(alphabet + ["new"]))
            elif b:
                b[rnd.randrange(len(b))] = rnd.choice(alphabet)
        assert ours(a, b) == difflib_text(a, b), (a, b)


def test_same_as_difflib_with_popular_lines():
    # 200 lines and more: difflib leaves lines that fill more than 1% of b out of its pairing.
    rnd = random.Random(5)
    for _ in range(40):
        a = [rnd.choice(["", "}", "pass", f"x{rnd.randrange(400)}"]) for _ in range(rnd.randrange(150, 400))]
        b = [line if rnd.random() > 0.1 else f"y{rnd.randrange(50)}" for line in a]
        del b[rnd.randrange(len(b)) :][:5]
        assert ours(a, b) == difflib_text(a, b)


def test_same_as_difflib_on_a_one_percent_change():
    rnd = random.Random(2)
    a = [f"line {i} {rnd.random()}" for i in range(20000)]
    b = [f"changed {i}" if rnd.random() < 0.01 else line for i, line in enumerate(a)]
    assert ours(a, b) == difflib_text(a, b)


def apply_with_patch(tmp_path, a, b, diff):
    (tmp_path / "f.txt").write_text("".join(line + "\n" for line in a))
    (tmp_path / "d.patch").write_text(diff)
    subprocess.run(["patch", "-s", "-p1", "-i", "d.patch", "f.txt"], cwd=tmp_path, check=True)
    return (tmp_path / "f.txt").read_text() == "".join(line + "\n" for line in b)


def _alternating():
    a = [f"line {i}" for i in range(20000)]
    b = [line if i % 2 == 0 else f"new {i}" for i, line in enumerate(a)]
    return a, b


def _shuffled():
    rnd = random.Random(9)
    a = [f"l{rnd.randrange(3000)}" for _ in range(20000)]
    b = list(a)
    rnd.shuffle(b)
    return a, b


def _repetitive():
    a = ["x", "y"] * 6000
    b = ["y", "x", "z"] * 4000
    return a, b


@pytest.mark.skipif(shutil.which("patch") is None, reason="patch is not installed")
@pytest.mark.parametrize("case", [_alternating, _shuffled, _repetitive], ids=lambda f: f.__name__)
def test_large_very_different_files_give_a_diff_that_patch_applies(tmp_path, case):
    a, b = case()
    diff = ours(a, b)
    assert diff.startswith("--- a/f.txt\n+++ b/f.txt\n@@ -")
    assert apply_with_patch(tmp_path, a, b, diff)


@pytest.mark.skipif(shutil.which("patch") is None, reason="patch is not installed")
def test_random_medium_cases_apply_with_patch(tmp_path):
    rnd = random.Random(4)
    for k in range(20):
        a = [f"{rnd.randrange(50)}" for _ in range(rnd.randrange(1, 3000))]
        b = [x if rnd.random() < 0.7 else f"{rnd.randrange(80)}" for x in a] + ["tail"] * rnd.randrange(3)
        assert apply_with_patch(tmp_path, a, b, ours(a, b)), k
