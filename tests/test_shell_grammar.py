"""The read-only shell grammar: words, confinement, command and loop validation, with the exact texts."""

import os
import pathlib
import random
import shlex

import pytest

from kesmo_agent_backend.optimizer import components as c

P = "Rejected shell command: "
FORM = (
    'Allowed form: for <var> in <path>...; do <single allowed read-only command or one read-only pipeline '
    'using "$<var>">; done'
)
AND_TEXT = P + "operator '&&' is not allowed here. Allowed form: use at most one read-only pipeline per loop iteration."
XARGS_FIXED = (
    P + "'xargs' requires an allowed read-only command. Allowed form: <producer> | xargs <allowed read-only command>."
)


def xargs_target(name):
    return (
        P + f"xargs target '{name}' is not allowed. Use xargs only with allowed read-only commands such as cat, "
        "grep, sed, head, tail, wc, or rg."
    )


def unsafe(w):
    return P + f"unsafe token '{w}'."


def escapes(w):
    return P + f"path '{w}' escapes the workspace."


SEGMENTS = P + "too many command segments. Allowed form: at most 64 commands joined by '|' or '&&'."


@pytest.fixture
def root(tmp_path):
    r = (tmp_path / "ws").resolve()
    (r / "src" / "lib").mkdir(parents=True)
    (r / "x").write_text("x\n")
    return r


@pytest.mark.parametrize(
    "command, tokens",
    [
        ("ls -la|wc -l", ["ls", "-la", "|", "wc", "-l"]),
        ("echo a&&echo b", ["echo", "a", "&&", "echo", "b"]),
        ("cat 'my file.txt' b", ["cat", "my file.txt", "b"]),
        ("grep '' x", ["grep", "", "x"]),
        ("ls |& wc", ["ls", "|&", "wc"]),
        ("a &&& b", ["a", "&&&", "b"]),
        ("echo '|'", ["echo", "|"]),
        ("cat a;b", ["cat", "a;b"]),
        ("ls #x", ["ls", "#x"]),
        ("a'b c'd", ["ab cd"]),
        ('echo "a\\"b\\c" \\| x\\ y', ["echo", 'a"b\\c', "|", "x y"]),
        ("a\fb\tc\r\nd", ["a\fb", "c", "d"]),
        ("'' ''|''", ["", "", "|", ""]),
        ("ls 'a'|\"b\"", ["ls", "a", "|", "b"]),
        ("", []),
        (" \t\n ", []),
    ],
)
def test_tokenize(command, tokens):
    assert c._tokenize_shell_command(command) == tokens


@pytest.mark.parametrize("command", ["cat 'x", 'cat "x', "cat x\\", 'cat "x\\'])
def test_tokenize_raises_on_open_quote_or_trailing_backslash(command):
    with pytest.raises(ValueError):
        c._tokenize_shell_command(command)


def test_tokenize_agrees_with_shlex_on_random_texts():
    def reference(text):
        lex = shlex.shlex(text, posix=True, punctuation_chars="|&")
        lex.whitespace_split = True
        lex.commenters = ""
        return list(lex)

    def outcome(fn, text):
        try:
            return fn(text)
        except ValueError as e:
            return ("error", str(e))

    rng = random.Random(7)
    alphabet = "ab |&'\"\\ \t\n\r;#\f$é"
    for _ in range(20000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        assert outcome(c._tokenize_shell_command, text) == outcome(reference, text), text


SAFE = ["", "-rf", "/etc/hosts", "*.py", "{}", "a..b", "...", "a~b", "a|b", "#x", "x=y"]
UNSAFE = ["~", "~/x", "..", "../x", "a/../b", "a/..", "./..", "$HOME", "a;b", "(", "x>y", "x<y", "`id`", ")"]


def test_word_safety():
    assert [c._is_safe_shell_token(w) for w in SAFE] == [True] * len(SAFE)
    assert [c._is_safe_shell_token(w) for w in UNSAFE] == [False] * len(UNSAFE)


def test_confinement(root, tmp_path):
    def stays(word, cur=root):
        return c._path_stays_in_workspace(word, current_dir=cur, workspace_root=root)

    (root / "out").symlink_to(tmp_path)
    (root.parent / "ws2").mkdir()
    assert stays(str(root)) and stays(".") and stays("missing/deeper") and stays(str(root / "nope"))
    assert not stays(str(root.parent / "ws2")) and not stays(str(root.parent / "ws2" / "x"))
    assert not stays("out") and not stays("out/x") and stays("out/ws/x") and not stays(str(root / "out" / "x"))
    assert stays("../x", root / "src") and not stays("../../x", root / "src")
    assert stays("~/x")  # a folder named "~" here, not the home folder
    with pytest.raises(TypeError):
        c._path_stays_in_workspace("x", root, root)


def test_confinement_of_absolute_paths_beneath_the_root(root, tmp_path):
    # The walk of a path under the root starts at the root; links below it still count.
    (root / "out").symlink_to(tmp_path)
    (root / "in").symlink_to(root / "src")
    (root / "src" / "up").symlink_to("..")
    r = str(root)
    for tail in ["", "/", "//src", "/out", "/out/ws", "/in/x", "/src/up/..", "/src/up/out", "/./src/../out/ws/src"]:
        expected = pathlib.Path(r + tail).resolve().is_relative_to(root)
        assert c._path_stays_in_workspace(r + tail, current_dir=root, workspace_root=root) == expected, tail


def test_confinement_through_linked_ancestor(tmp_path):
    real = (tmp_path / "real").resolve()
    (real / "ws").mkdir(parents=True)
    (tmp_path / "alias").symlink_to(real)
    root = real / "ws"
    assert c._path_stays_in_workspace(str(tmp_path / "alias" / "ws" / "f"), current_dir=root, workspace_root=root)


def test_confinement_link_loop_raises(root):
    (root / "loop").symlink_to(root / "loop")
    with pytest.raises(RuntimeError, match="Symlink loop"):
        c._path_stays_in_workspace("loop/x", current_dir=root, workspace_root=root)


def validate(root, command, allow_and=True):
    tokens = c._tokenize_shell_command(command.replace("R/", str(root) + "/"))
    return c._validate_tokenized_read_only_command(tokens, current_dir=root, workspace_root=root, allow_and=allow_and)


@pytest.mark.parametrize(
    "command, where",
    [
        ("cd src && ls", "src"),
        ("cd src && cd lib", "src/lib"),
        ("cd src && ls && cat x", "src"),
        ("ls | /bin/cd src", "src"),
        ("cd R/src", "src"),
        ("/usr/bin/grep -n x f", ""),
        ("grep 'a(b' f", ""),
        ("grep -- -v f", ""),
        ("sed -n 1,20p f", ""),
        ("find . -name x -print", ""),
        ("grep -o x f", ""),
        ("find . ( -name a -o -name b )", ""),
        ("find . \\( -name a \\)", ""),
        ("ls | xargs -n1 cat", ""),
        ("ls | xargs -0 cat", ""),
        ("ls | xargs -I {} cat {}", ""),
        ("ls | xargs -i cat {}", ""),
        ("cat R/x", ""),
        ("rg -n --type py foo src", ""),
        ("grep -rn -e ../ src", ""),
        ("grep -rn --regexp ../ src", ""),
        ("sed -e 's/a/b/g' -e 1d x", ""),
        ("sort -k 2 -t , -u x", ""),
        ("head -n 5 x && tail -n 5 x", ""),
        # Near the refused options: tail without following, xargs without the terminal or variables, rg's own
        # ignore switches.
        ("tail -n +5 -s 1 --retry x", ""),
        ("tail +5 x", ""),
        ("ls | xargs -t -r -n 1 cat", ""),
        ("rg --no-ignore --no-ignore-vcs --ignore-file x y", ""),
        ("ls" + " | cat" * 63, ""),
    ],
)
def test_accepted(root, command, where):
    assert validate(root, command) == (root / where if where else root, "")


@pytest.mark.parametrize(
    "command, error",
    [
        ("ls |", P + "empty command segment."),
        ("| ls", P + "empty command segment."),
        ("ls | | wc", P + "empty command segment."),
        ("cd src | ls", P + "'cd' cannot be piped."),
        ("ls | cd src", P + "'cd' cannot appear in a pipeline."),
        ("ls | grep cd", P + "'cd' cannot appear in a pipeline."),
        ("ls | xargs cd", P + "'cd' cannot appear in a pipeline."),
        ("xargs cd", xargs_target("cd")),
        ("ls & wc", P + "operator '&' is not allowed."),
        ("ls || wc", P + "operator '||' is not allowed."),
        ("rm x & ls", P + "operator '&' is not allowed."),
        ("ls |& wc", P + "operator '|&' is not allowed."),
        ("ls &| wc", P + "operator '&|' is not allowed."),
        ("|& ls", P + "operator '|&' is not allowed."),
        ("grep '|&' f", P + "operator '|&' is not allowed."),
        ("grep '|' f", P + "'f' is not allowed."),
        ("rm -rf x", P + "'rm' is not allowed."),
        ("~/bin/ls", unsafe("~/bin/ls")),
        ("../bin/cat x", unsafe("../bin/cat")),
        ("ls ; wc", unsafe(";")),
        ("cd", P + "'cd' requires exactly one path argument."),
        ("cd a b", P + "'cd' requires exactly one path argument."),
        ("cd -P a", P + "'cd' requires exactly one path argument."),
        ("cd ~", unsafe("~")),
        ("cd ..", unsafe("..")),
        ("cd /", escapes("/")),
        ("grep -A 3 'a(b' f", unsafe("a(b")),
        ("grep '$x' f", unsafe("$x")),
        ("grep x ~/f", unsafe("~/f")),
        ("find . -name x -exec cat {} +", unsafe("-exec")),
        ("find . -delete", unsafe("-delete")),
        ("sed -i s/a/b/ f", unsafe("-i")),
        ("sort -o out f", unsafe("-o")),
        ("ls | xargs find . -exec cat {} +", unsafe("-exec")),
        ("ls (", unsafe("(")),
        ("rg 'a(b' .", unsafe("a(b")),
        ("cat /etc/hosts", escapes("/etc/hosts")),
        ("cat sub/../x", unsafe("sub/../x")),
        ("grep -ex ../../y", escapes("../../y")),
        ("grep -f ../p x", escapes("../p")),
        ("sed -n 1p ../x", unsafe("../x")),
        ("ls | xargs", XARGS_FIXED),
        ("ls | xargs -n 1", XARGS_FIXED),
        ("ls | xargs rm", xargs_target("rm")),
        ("ls | xargs grep 'a(b'", unsafe("a(b")),
        ("", P + "empty command."),
        # Options that set variables for the program xargs runs (the dynamic loader reads them), or give it the
        # terminal; any unambiguous prefix of a long option counts.
        ("ls | xargs --process-slot-var=LD_LIBRARY_PATH ls", unsafe("--process-slot-var=LD_LIBRARY_PATH")),
        ("ls | xargs --p LD_PRELOAD ls", unsafe("--p")),
        ("ls | xargs -n1 --proc=X cat", unsafe("--proc=X")),
        ("ls | xargs -o cat", unsafe("-o")),
        ("ls | xargs -tp cat", unsafe("-tp")),
        ("ls | xargs --open cat", unsafe("--open")),
        ("ls | xargs --inter cat", unsafe("--inter")),
        # Following a file waits until the time-out, also in tail's obsolete "[+-][N][bcl]f" form.
        ("tail -f x", unsafe("-f")),
        ("tail -n 5 -qF x", unsafe("-qF")),
        ("tail --follow=name x", unsafe("--follow=name")),
        ("tail --fo x", unsafe("--fo")),
        ("tail +f x", unsafe("+f")),
        ("tail -cf x", unsafe("-cf")),
        ("tail +5lf x", unsafe("+5lf")),
        ("ls | xargs tail -f", unsafe("-f")),
        ("ls | xargs tail +f", unsafe("+f")),
        # rg's negations of the --no-ignore flags the runner may add.
        ("rg --ignore x", unsafe("--ignore")),
        ("rg --no-ignore --ignore-vcs x", unsafe("--ignore-vcs")),
        ("ls | xargs rg --ignore-parent x", unsafe("--ignore-parent")),
        # Segments: at most 64 per command, refused at the boundary that would open the 65th.
        ("ls" + " | cat" * 64, SEGMENTS),
        ("rm" + " && cat" * 70, P + "'rm' is not allowed."),
    ],
)
def test_refused(root, command, error):
    assert validate(root, command) == (root, error)


def test_refusal_after_cd_keeps_the_folder_in_effect(root):
    assert validate(root, "cd src && rm x") == (root / "src", P + "'rm' is not allowed.")
    assert validate(root, "cd src && cd /") == (root / "src", escapes("/"))


def test_long_cd_chain_is_refused_at_the_segment_bound(root):
    # Twenty thousand segments: refused once the bound is met, before the later ones are resolved.
    tokens = c._tokenize_shell_command("cd a && " * 20000 + "ls")
    dir, error = c._validate_tokenized_read_only_command(tokens, current_dir=root, workspace_root=root, allow_and=True)
    assert error == SEGMENTS and dir == root.joinpath(*["a"] * 63)


def chain(folder, n, target):
    # folder/l0 -> l1 -> ... -> l{n-1} -> target
    folder.mkdir()
    for i in range(n - 1, -1, -1):
        (folder / f"l{i}").symlink_to(target if i == n - 1 else f"l{i + 1}")
    return folder / "l0"


@pytest.mark.parametrize("n", [40, 41, 100])
def test_link_walk_follows_at_most_forty_links(root, n):
    # As the kernel: forty links resolve, one more is refused (and the tools could not open it either).
    start = chain(root / "chain", n, root / "src")
    word = str(start.relative_to(root))
    assert c._path_stays_in_workspace(word, current_dir=root, workspace_root=root) == (n <= 40)
    assert os.access(start, os.R_OK) == (n <= 40)
    assert validate(root, f"cat {word}/x") == (root, "" if n <= 40 else escapes(f"{word}/x"))
    assert validate(root, f"cd {word}") == ((root / "src", "") if n <= 40 else (root, escapes(word)))
    loop = c._validate_simple_for_loop(f"for f in {word}; do ls $f; done", workspace_root=root)
    assert loop == ("" if n <= 40 else escapes(word))


def test_word_of_many_components(root):
    # Past the kernel's path length nothing is looked up; the walk stays linear in the word.
    assert c._path_stays_in_workspace("/".join(["x"] * 200000), current_dir=root, workspace_root=root)


def test_cd_target_longer_than_the_kernel_takes(root):
    deep = "/".join(["d" * 200] * 25)
    assert validate(root, f"cd {deep}") == (root, unsafe(deep))
    assert validate(root, f"cd {deep[:3000]}")[1] == ""


def test_and_refused_when_not_allowed(root):
    assert validate(root, "ls && ls", allow_and=False) == (root, AND_TEXT)
    assert validate(root, "rm x && ls", allow_and=False) == (root, AND_TEXT)


def test_segment_and_xargs_functions(root):
    seg = c._validate_shell_segment(["cd", "src"], current_dir=root, workspace_root=root)
    assert seg == (root / "src", "")
    assert c._validate_shell_segment([], current_dir=root, workspace_root=root) == (root, P + "empty command segment.")
    assert c._validate_xargs_segment(["xargs", "-n", "1"]) == XARGS_FIXED
    assert c._validate_xargs_segment(["xargs", "-I", "{}", "wc", "{}"]) == ""
    assert c._validate_xargs_segment(["xargs", "-i", "rm", "cat"]) == xargs_target("rm")  # -i takes no value
    assert c._validate_xargs_segment(["xargs", "-tI", "cat", "rm"]) == xargs_target("rm")
    assert c._validate_xargs_segment(["xargs", "--process-slot-var", "cat", "rm"]) == xargs_target("rm")
    assert c._validate_xargs_segment(["xargs", "-n1", "xargs", "rm"]) == xargs_target("xargs")
    with pytest.raises(TypeError):
        c._validate_shell_segment(["ls"], root, root)


# ---- the loop form ---------------------------------------------------------------------------------------------

SHAPE = P + "unsupported shell syntax. " + FORM + "."
SUBST = P + "unsafe shell syntax in loop. " + FORM + ". Command substitution and redirection are not allowed."
HEADER = P + "unsupported for-loop header. " + FORM + "."
CHAINED = (
    P + "for-loop body must contain exactly one read-only command or one read-only pipeline. " + FORM + ". Do not "
    "chain multiple commands inside the loop body."
)


def test_allowed_form_text():
    assert len(FORM) == 122


@pytest.mark.parametrize(
    "command",
    [
        'for f in a.txt b.txt; do cat "$f"; done',
        "for f in a.txt b.txt; do cat $f; done",
        "for f in a.txt b.txt; do cat ${f}; done",
        'for f in a.txt b.txt; do cat "${f}"; done',
        'for f in a.txt b.txt; do cat "$f" | wc -l; done',
        "for  f\tin a.txt\n b.txt ; do\tcat $f\n done",
        "for f in -l; do wc $f x; done",
        "for f in R/x; do cat $f; done",
    ],
)
def test_loop_accepted(root, command):
    assert c._validate_simple_for_loop(command.replace("R/", str(root) + "/"), workspace_root=root) == ""


@pytest.mark.parametrize(
    "command, error",
    [
        ("for f in a; do cat $f;done", SHAPE),
        ("for f in a;do cat $f; done", SHAPE),
        ("for f in a; do cat $f; done x", SHAPE),
        ("for f in a; do cat $f; done;", SHAPE),
        ("for f in a; do cat $(x); done", SUBST),
        ("for f in a; do cat `x`; done", SUBST),
        ("for f in a; do cat '$f' 2>/dev/null; done", SUBST),
        ("for f in a; do cat <$f; done", SUBST),
        ("for f in a\ndo cat $f\ndone", HEADER),
        ("for f g in a; do cat $f; done", HEADER),
        ("for f in ; do cat $f; done", HEADER),
        ("for f in a do b; do cat $f; done", HEADER),
        ("for f in $HOME; do cat $f; done", unsafe("$HOME")),
        ("for f in ..; do cat $f; done", unsafe("..")),
        ("for f in ../x; do cat $f; done", unsafe("../x")),
        ("for f in ~x; do cat $f; done", unsafe("~x")),
        ("for f in /etc/passwd; do cat $f; done", escapes("/etc/passwd")),
        ("for f in ../x; do cat $f; cat $f; done", unsafe("../x")),
        ("for f in a; do ; done", CHAINED),
        ("for f in a; do done", CHAINED),
        ("for f in a; do cat $f; cat $f; done", CHAINED),
        ("for f in a; do cat $f && wc $f; done", CHAINED),
        ("for f in a; do cat '$f||x'; done", CHAINED),
        ("for f in a; do cat $f.txt; done", unsafe("$f.txt")),
        ("for f in a; do cat $g; done", unsafe("$g")),
        ("for f in a; do rm $f; done", P + "'rm' is not allowed."),
        ("for f in a; do cat $f &; done", P + "operator '&' is not allowed."),
        ("for f in a; do cat $f | wc && ls; done", CHAINED),
        ("for f in -delete; do find . $f; done", unsafe("-delete")),
        ("for f in -i; do sed $f s/a/b/ x; done", unsafe("-i")),
    ],
)
def test_loop_refused(root, command, error):
    assert c._validate_simple_for_loop(command, workspace_root=root) == error


TOO_MANY_ITEMS = (
    P + "too many for-loop items. " + FORM + ". Use at most 10000 items and at most 100000 words over all iterations."
)


def test_loop_bounds(root):
    def loop(items, body="cat $f"):
        return c._validate_simple_for_loop(f"for f in {items}; do {body}; done", workspace_root=root)

    assert loop("x " * 10000) == ""
    assert loop("x " * 10001) == TOO_MANY_ITEMS
    # Every iteration is checked whole: items times the words of the body.
    assert loop("x " * 9999, "cat $f x x x x x x x x x") == TOO_MANY_ITEMS
    assert loop("x " * 9999, "cat $f | wc -l") == ""
    # Glob items count once expanded.
    for i in range(3):
        (root / "src" / f"f{i}").write_text("")
    assert loop("src/f*", "cat $f" + " x" * 33331) == ""
    assert loop("src/f*", "cat $f" + " x" * 33332) == TOO_MANY_ITEMS
    # A cd into a file fails and leaves the loop where it was: no chain of folders builds up.
    assert loop("x " * 3000, "cd $f") == ""
    # A loop of ever deeper cds ends where the kernel's path length does.
    name = "d" * 200
    fd = os.open(root, os.O_RDONLY)
    for _ in range(25):
        os.mkdir(name, dir_fd=fd)
        fd, old = os.open(name, os.O_RDONLY, dir_fd=fd), fd
        os.close(old)
    os.close(fd)
    assert loop(f"{name} " * 25, "cd $f") == unsafe(name)


@pytest.mark.parametrize("command", ["for f in 'a; do cat $f; done", 'for f in a; do cat "$f; done'])
def test_loop_open_quote_raises(root, command):
    with pytest.raises(ValueError):
        c._validate_simple_for_loop(command, workspace_root=root)


def test_keyword_only_parameters(root):
    with pytest.raises(TypeError):
        c._validate_simple_for_loop("for f in a; do cat $f; done", root)
    with pytest.raises(TypeError):
        c._validate_tokenized_read_only_command(["ls"], root, root, True)
