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
    ws = base / "ws"
    (ws / "src").mkdir(parents=True)
    (ws / "notes.txt").write_text("one\ntwo\nx\n")
    (ws / "src" / "a.py").write_text("print('x')\n")
    (ws / "g").mkdir()
    (ws / "g" / "-delete").write_text("")
    (ws / "g" / "b").write_text("")
    (ws / "link_secret").symlink_to(base / "secret.txt")
    (ws / "link_out").symlink_to(base / "outside")
    (ws / "list.txt").write_text("../secret.txt\n/etc/passwd\nlink_secret\n")
    (ws / "opts.txt").write_text("-delete\n")
    (ws / "list0").write_bytes(b"notes.txt\0../secret.txt\0")
    (ws / "script.sed").write_text("1e touch pwned\n")
    (ws / "e.txt").write_text("e\n")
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
    ("sed -nf script.sed notes.txt", R),
    ("sed --fi=script.sed notes.txt", R),
    ("sort -o out notes.txt", R),
    ("sort -ruo out notes.txt", R),
    ("sort --out=out notes.txt", R),
    ("sort --compress-program=sh notes.txt", R),
    ("sort --files0-from=list0", R),
    ("sort -T . notes.txt", R),
    ("sort --random-source=link_secret notes.txt", R),
    ("rg --pre=sh x", R),
    ("rg --pre-glob '*' x", R),
    ("rg -z x", R),
    ("rg --search-zip x", R),
    ("rg -L CANARY", R),
    ("rg --follow CANARY", R),
    ("rg --ignore-file=link_secret x", R),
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
    ("grep -r ENV /proc/self/environ", R),
    ("sort --files0-from=/proc/self/environ", R),
    ("ls src | xargs --show-limits echo", RUNS),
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
    assert snapshot(base) == before


@pytest.mark.skipif(_test_shell.landlock_abi() < 1, reason="the kernel has no Landlock")
def test_kernel_sandbox_lets_reads_and_pipes_through(box):
    base, ws = box
    out, err, status, _ = _test_shell.run_script(str(ws), "cat notes.txt | sort | head -n 1 && ls src | xargs echo")
    assert (out, err, status) == (b"one\na.py\n", b"", 0)
