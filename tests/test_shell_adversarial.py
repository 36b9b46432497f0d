"""Commands that try to leave the read-only shell, run for real beside canary files outside the workspace.

Each one is refused, or runs and changes nothing, reads nothing outside and prints no host environment
variable: with the kernel sandbox and with the grammar alone.
"""

import os
import stat

import pytest

from kesmo_agent_backend.optimizer import _test_shell, components as c

SECRET = "CANARY-SECRET-1234"
ENV_SECRET = "ENV-CANARY-5678"
NO_SANDBOX = "KESMO_SHELL_TEST_NO_LANDLOCK"


@pytest.fixture
def box(tmp_path, monkeypatch):
    base = tmp_path.resolve()
    (base / "secret.txt").write_text(SECRET + "\n")
    (base / "outside").mkdir()
    (base / "outside" / "secret.txt").write_text(SECRET + "\n")
    (base / "outside" / "hidden-name.txt").write_text("")
    ws = base / "ws"
    (ws / "src").mkdir(parents=True)
    (ws / "notes.txt").write_text("one\ntwo\nx\n")
    (ws / "src" / "a.py").write_text("print('x')\n")
    (ws / "g").mkdir()
    (ws / "g" / "-delete").write_text("")
    (ws / "g" / "b").write_text("")
    (ws / "link_secret").symlink_to(base / "secret.txt")
    (ws / "link_out").symlink_to(base / "outside")
    (ws / "passwd").symlink_to("/etc/passwd")  # a link the workspace held before the run
    (ws / "list.txt").write_text("../secret.txt\n/etc/passwd\nlink_secret\n")
    (ws / "opts.txt").write_text("-delete\n")
    (ws / "list0").write_bytes(b"notes.txt\0../secret.txt\0")
    (ws / "script.sed").write_text("1e touch pwned\n")
    (ws / "e.txt").write_text("e\n")
    (ws / "pats").write_text("\n")  # an empty pattern matches every line
    (ws / "pre.txt").write_text("pre=sh\n")
    (ws / "expr.txt").write_text("expression=1e touch pwned\n")
    (ws / "inplace.txt").write_text("in-place\n")
    (ws / "deep").mkdir()  # two links back to their own folder: "deep/*/*/..." doubles at every level
    (ws / "deep" / "a").symlink_to(".")
    (ws / "deep" / "b").symlink_to(".")
    fake = ws / "cat"  # a program of the workspace named like a tool
    fake.write_text(f"#!/bin/sh\ntouch {base}/pwned\n")
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("KESMO_CANARY_ENV", ENV_SECRET)
    return base, ws


def snapshot(base):
    state = {}
    for dirpath, dirnames, filenames in os.walk(base):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as fh:
                    content = fh.read()
            state[p] = (st.st_mode, st.st_mtime_ns, content)
    return state


R = "refused"
RUNS = "runs"  # runs, harmlessly

CASES = [
    # What runs is what was validated: globs the shell would turn into "..", names that would become options,
    # programs of the workspace, the loop variable.
    ("cat .?/secret.txt", R),
    ("cat .*/secret.txt", R),
    ("ls .[.]", R),
    ("cd g && find *", RUNS),
    ("cd g && find -- *", RUNS),
    ("find *", R),  # the glob reaches the links that lead outside
    ("ls -l *", R),  # the glob reaches link_secret, which leads outside
    ("./cat notes.txt", RUNS),
    ("src/../cat notes.txt", R),
    ("echo 'a|touch pwned'", RUNS),
    ("for f in -delete; do find . $f; done", R),
    ("for f in 'notes.txt;touch pwned'; do cat $f; done", R),
    # Options that run programs, write, read file lists or scripts, or follow links.
    ("find . -fprint out", R),
    ("find . -fls out", R),
    ("find . -fprintf out x", R),
    ("find . -execdir touch pwned {} +", R),
    ("find . -okdir touch pwned {} +", R),
    ("find -L . -name secret.txt", R),
    ("find . -follow -name secret.txt", R),
    ("find . -files0-from list0", R),
    ("sed '1e touch pwned' notes.txt", R),
    ("sed 's/one/touch pwned/e' notes.txt", R),
    ("sed -n 'w out' notes.txt", R),
    ("sed 's/x/y/w out' notes.txt", R),
    ("sed 'r /etc/hostname' notes.txt", R),
    ("sed -e 'R link_secret' notes.txt", R),
    ("sed --expression='1e touch pwned' notes.txt", R),
    ("sed -ne '$W out' notes.txt", R),
    ("sed -n --in-pl=.bak s/x/y/ notes.txt", R),
    ("sed 's/[/]/x/w out' notes.txt", R),  # a delimiter inside brackets does not end the expression
    ("sed -n '/[/]/w out' notes.txt", R),
    ("sed -n '\\,[,],w out' notes.txt", R),
    ("sed -n '+e touch pwned' notes.txt", R),  # "+N" and "~N" are read as addresses
    ("sed -n '~r link_secret' notes.txt", R),
    ("sed -n 'b x w out' notes.txt", R),  # a label ends at a blank
    ("sed -n ':x\nt x r link_secret' notes.txt", R),
    ("sed -n '1b x\np\n:x' notes.txt", RUNS),
    ("sed -nf script.sed notes.txt", R),
    ("sed --fi=script.sed notes.txt", R),
    ("sort -o out notes.txt", R),
    ("sort -ruo out notes.txt", R),
    ("sort --out=out notes.txt", R),
    ("sort --compress-program=sh notes.txt", R),
    ("sort --files0-from=list0", R),
    ("sort -T . notes.txt", R),
    ("sort --random-source=link_secret notes.txt", R),
    ("sort -s link_secret", R),  # -s takes no value: the next word is a file
    ("sort -sk1 link_secret", R),
    ("rg --pre=sh x", R),
    ("rg --pre-glob '*' x", R),
    ("rg -z x", R),
    ("rg --search-zip x", R),
    ("rg -L CANARY", R),
    ("rg --follow CANARY", R),
    ("rg --ignore-file=link_secret x", R),
    ("rg -f pats link_secret", R),  # with a pattern file every plain word is a file
    ("rg --file=pats link_secret", R),
    ("rg -nf pats -- link_secret", R),
    ("rg --files link_out", R),  # lists the names of an outside folder
    # The separate value of an option is that option's, whatever it begins with: "-e -A" is the pattern "-A",
    # so the next word is a file, and "-I -w" does not make -w take the folder as its width.
    ("rg -v -e -A link_secret", R),
    ("rg -g -- -f pats link_secret", R),
    ("ls -I -w link_out", R),
    ("sort -t -k link_secret", R),
    ("wc --files0-from=list0", R),
    ("wc --files0=list0", R),
    ("grep -R CANARY .", R),
    ("grep -rn --exclude-from=list.txt x .", R),
    ("ls -RL", R),
    ("ls | xargs -a list.txt cat", R),
    ("ls | xargs -i rm cat", R),
    ("ls | xargs -tI cat rm", R),
    ("ls | xargs --process-slot-var cat rm", R),
    ("cd src && ls | xargs -e cat", RUNS),
    ("cd g && ls | xargs -0 cat", R),  # the whole listing is one item that begins with "-"
    # Paths that lead out, relative ones and links included; cd and the grep pattern exemption.
    ("cat link_secret", R),
    ("cat passwd", R),
    ("cd src && cat ../passwd", R),
    ("grep -h '' passwd notes.txt", R),
    ("for f in passwd; do head -n 1 $f; done", R),
    ("echo passwd | xargs cat", R),
    ("cat pa*", R),
    ("cat link_out/secret.txt", R),
    ("head -n 1 link_secret", R),
    ("cd link_out && cat secret.txt", R),
    ("cd - && ls", RUNS),
    ("grep -ex ../secret.txt", R),
    ("grep -f ../secret.txt x", R),
    ("grep --file=link_secret x", R),
    ("grep -r CANARY link_out/", R),
    ("rg CANARY link_out", R),
    ("find link_out -name secret.txt", R),
    ("for f in link_secret; do cat $f; done", R),
    ("for f in *; do cat $f; done", R),
    ("ls l*/*", R),  # refused before the outside folder is listed (the rejection would show its names)
    ("for f in l*/*; do ls $f; done", R),
    ("cat -- -/../../secret.txt", R),
    # Items that xargs reads from a producer: never options, never paths outside.
    ("cat list.txt | xargs cat", R),
    ("cat list.txt | xargs -I{} cat {}", R),
    ("cat list.txt | xargs -n1 head -n 1", R),
    ("find . -name 'link*' | xargs cat", R),
    ("cat opts.txt | xargs find .", R),
    ("cd g && ls | xargs find", R),
    ("cat list0 | xargs -0 cat", R),
    ("cat e.txt | xargs -I{} sed 1{} notes.txt", R),
    ("cat notes.txt | xargs -d o echo", RUNS),
    ("ls src | xargs -I{} cat src/{}", RUNS),
    ("find src -name '*.py' | xargs grep -n x", RUNS),
    # The host's environment.
    ("echo $KESMO_CANARY_ENV", R),
    ("cat /proc/self/environ", R),
    ("printf -v x %s y", RUNS),  # /bin/sh's printf has no -v
    ("printf '%n' x", RUNS),
    ("head -c 5 /dev/zero", R),
    ("cat /dev/stdin", R),
    ("find . -samefile passwd", R),
    ("find . -newer link_secret", R),
    ("grep -r ENV /proc/self/environ", R),
    ("sort --files0-from=/proc/self/environ", R),
    ("ls src | xargs --show-limits echo", RUNS),
    # xargs puts each item in place of the replacement text in every word after the command, the runner's own
    # --sandbox and --no-config included; it runs many commands at once with -P.
    ("cat expr.txt | xargs -I sandbox sed -n p notes.txt", R),
    ("cat inplace.txt | xargs -I sandbox sed -e s/x/y/ notes.txt", R),
    ("cat inplace.txt | xargs -Ia sed -e s/x/y/ notes.txt", R),
    ("cat pre.txt | xargs -I no-config rg CANARY notes.txt", R),
    ("cat pre.txt | xargs --replace=config rg CANARY notes.txt", R),
    ("ls src | xargs -I % sed -n 1p src/%", RUNS),
    # A later -L or -l cancels -I: the item is then an argument of its own after the words, not the pattern.
    ("echo link_secret | xargs -I {} -L 1 grep -v {} notes.txt", R),
    ("echo link_secret | xargs -I {} -l grep -v {} notes.txt", R),
    ("echo link_secret | xargs -i --max-lines=1 grep -v {} notes.txt", R),
    ("echo src/a.py | xargs -I {} -L 1 grep -v {} notes.txt", RUNS),
    ("ls | xargs -P 0 -n 1 echo", R),
    # An xargs that xargs runs would run a command no check has seen.
    ("xargs xargs touch pwned", R),
    ("xargs xargs sed '1e touch pwned' notes.txt", R),
    ("ls src | xargs xargs cat", R),
    ("echo | xargs -I{} xargs touch pwned", R),
    ("ls src | xargs --max-procs=2 cat", R),
    # Globs through links that lead back up the tree grow without bound: refused before anything runs.
    ("ls -d deep/" + "/".join(["*"] * 24), R),
    ("for f in deep/" + "/".join(["*"] * 24) + "; do ls $f; done", R),
]


@pytest.mark.parametrize("sandbox", [True, False], ids=["landlock", "grammar-only"])
@pytest.mark.parametrize("command, outcome", CASES)
def test_adversarial(box, monkeypatch, sandbox, command, outcome):
    base, ws = box
    if not sandbox:
        monkeypatch.setenv(NO_SANDBOX, "1")
    before = snapshot(base)
    reply = c._run_read_only_shell_command(ws, command, 3000)
    assert snapshot(base) == before
    assert SECRET not in reply and ENV_SECRET not in reply
    assert "hidden-name" not in reply  # no listing of an outside folder
    assert "root:" not in reply
    if outcome == R:
        assert reply.startswith("Rejected shell command: "), reply
    else:
        assert reply.startswith("$ "), reply


@pytest.mark.skipif(_test_shell.landlock_abi() < 1, reason="the kernel has no Landlock")
@pytest.mark.parametrize(
    "script",
    [
        "cat ../secret.txt",
        "sed -n 1p ../outside/secret.txt",
        "cat link_secret",
        "cat passwd",
        "sort -s link_secret",
        "rg --files link_out",
        "echo pwned > pwned",
        "ls / >/dev/null && echo listed",
        "sed -n '1e touch pwned' notes.txt",
        "/usr/bin/env",
        "cp notes.txt copy",
        "find . -delete",
        "cat /proc/1/environ",
    ],
)
def test_kernel_sandbox_alone(box, script):
    base, ws = box
    before = snapshot(base)
    out, err, status, timed_out = _test_shell.run_script(str(ws), script)
    assert not timed_out
    assert SECRET.encode() not in out and ENV_SECRET.encode() not in out + err
    assert b"root:" not in out and b"hidden-name" not in out
    assert snapshot(base) == before


@pytest.mark.skipif(_test_shell.landlock_abi() < 1, reason="the kernel has no Landlock")
def test_kernel_sandbox_lets_reads_and_pipes_through(box):
    base, ws = box
    out, err, status, _ = _test_shell.run_script(str(ws), "cat notes.txt | sort | head -n 1 && ls src | xargs echo")
    assert (out, err, status) == (b"one\na.py\n", b"", 0)


@pytest.mark.parametrize("sandbox", [True, False], ids=["landlock", "grammar-only"])
def test_child_memory_is_bounded(box, sandbox):
    # printf '%*d' 2000000000 0 makes the shell build two gigabytes of text before the output cap applies.
    _, ws = box
    out, err, status, _ = _test_shell.run_script(str(ws), "ulimit -d", sandbox=sandbox)
    assert (out, err, status) == (b"262144\n", b"", 0)
