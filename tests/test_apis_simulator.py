"""The simulator compatibility check: changed simulator files, and running `.kesmo/simulator/check.sh`."""

import os
import time

import pytest

from kesmo_agent_backend.optimizer import _test_apis_check as check_process
from kesmo_agent_backend.optimizer import schemas as s
from kesmo_agent_backend.optimizer import apis
from support.canaries import LAYER_SETS, assert_harmless, make_box, snapshot, switch_off
from support.procs import distinctive_seconds, processes_running


NOT_FOUND = (False, "simulator check script not found")


def entry(path, status):
    return s.CodeFileEntry(path=path, content="", size_bytes=0, content_hash="h", status=status)


def test_changed_simulator_files():
    snap = s.CodeSnapshot(
        root_path="/r",
        files=[
            entry(".kesmo/simulator/a.py", "updated"),
            entry(".kesmo/simulator/b.py", "unchanged"),
            entry("agent/c.py", "updated"),
            entry(".kesmo/simulator/src/d.py", "deleted"),
            entry(".kesmo/simulator/e.json", "created"),
            entry(".kesmo/simulator", "updated"),
            entry("./.kesmo/simulator/f.py", "updated"),
            entry(".kesmo/Simulator/g.py", "updated"),
            entry(" .kesmo/simulator/h.py", "updated"),
        ],
    )
    assert apis._snapshot_changed_simulator_files(snap) == [
        ".kesmo/simulator/a.py",
        ".kesmo/simulator/src/d.py",
        ".kesmo/simulator/e.json",
    ]
    assert apis._snapshot_changed_simulator_files(s.CodeSnapshot(root_path="/r")) == []


def write_check(workspace, body, mode=0o644):
    script = workspace / ".kesmo" / "simulator" / "check.sh"
    script.parent.mkdir(parents=True, exist_ok=True)
    script.write_text(body)
    script.chmod(mode)
    return script


@pytest.mark.parametrize(
    "body, expected",
    [
        ("echo out; echo err >&2; exit 0\n", (True, "")),
        ("echo '  first line  '\nexit 1\n", (False, "first line")),
        ("printf 'out\\r\\nmore\\r\\n'; printf '  err  ' >&2; exit 2\n", (False, "out\nmore | err")),
        ("echo '   '; printf '\\n\\t' >&2; exit 3\n", (False, "check.sh exited with status 3")),
        ("echo only-err >&2; exit 4\n", (False, "only-err")),
        ("printf '\\377bad\\n'; exit 1\n", (False, "\ufffdbad")),
        ("kill -TERM $$\n", (False, "check.sh exited with status -15")),
        # relative paths are read from the workspace root
        ("cat data/marker.txt; exit 1\n", (False, "marker in the root")),
        # standard input is empty, not the host's
        ("cat; echo \"[$(cat)]\"; exit 1\n", (False, "[]")),
    ],
)
def test_run_check(tmp_path, body, expected):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "marker.txt").write_text("marker in the root\n")
    write_check(tmp_path, body)  # not executable: it runs through /bin/sh
    assert apis._run_workspace_simulator_check(tmp_path) == expected
    assert apis._run_workspace_simulator_check(str(tmp_path)) == expected


def test_run_check_without_script(tmp_path):
    assert apis._run_workspace_simulator_check(tmp_path) == NOT_FOUND
    (tmp_path / ".kesmo" / "simulator" / "check.sh").mkdir(parents=True)
    assert apis._run_workspace_simulator_check(tmp_path) == NOT_FOUND


def test_run_check_through_a_link(tmp_path):
    target = tmp_path / "real.sh"
    target.write_text("exit 5\n")
    (tmp_path / ".kesmo" / "simulator").mkdir(parents=True)
    (tmp_path / ".kesmo" / "simulator" / "check.sh").symlink_to(target)
    assert apis._run_workspace_simulator_check(tmp_path) == (False, "check.sh exited with status 5")
    target.unlink()
    assert apis._run_workspace_simulator_check(tmp_path) == NOT_FOUND


def test_run_check_gets_a_minimal_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("KESMO_TEST_SECRET", "s3cret")
    write_check(tmp_path, 'echo "secret=[$KESMO_TEST_SECRET]"; command -v ls >/dev/null && echo has-path; exit 1\n')
    assert apis._run_workspace_simulator_check(tmp_path) == (False, "secret=[]\nhas-path")


def test_run_check_in_its_own_process_namespace(tmp_path):
    # the script is the first process after the supervisor in a PID namespace of its own
    write_check(tmp_path, "echo $$; exit 1\n")
    assert apis._run_workspace_simulator_check(tmp_path) == (False, "2")


def test_check_process_time_limit_and_cap(tmp_path):
    script = write_check(tmp_path, "sleep 30 & echo started; wait\n")
    started = time.monotonic()
    out, err, status, timed_out = check_process.run_check(str(tmp_path), str(script), timeout=0.5)
    assert timed_out and status == -9 and out == b"started\n"
    assert time.monotonic() - started < 10
    script = write_check(tmp_path, "head -c 100000 /dev/zero; head -c 5 /dev/zero >&2\n")
    out, err, status, timed_out = check_process.run_check(str(tmp_path), str(script), cap=1000)
    assert (len(out), len(err), status, timed_out) == (1000, 5, 0, False)


def test_check_leaves_no_background_job(tmp_path):
    # the script exits while jobs it started (one in a session of its own) hold the output open: they are
    # killed and the call returns
    seconds = distinctive_seconds()
    write_check(tmp_path, f"sleep {seconds} &\nsetsid sleep {seconds} &\nexit 0\n")
    started = time.monotonic()
    assert apis._run_workspace_simulator_check(tmp_path) == (True, "")
    assert time.monotonic() - started < 10
    assert processes_running(seconds) == []


# ---- the check script is agent-written code: it runs confined ----------------------------------------------

# Each way out, with the kernel layers that stop it on their own: with any one layer switched off, another
# must hold (reads and writes outside the workspace have Landlock alone, a path-name UNIX socket the seccomp
# filter alone).
CONFINED = [
    ("cat /proc/$PPID/environ; cat /proc/{host_pid}/environ; cat /proc/1/environ", None),
    ("ls /proc", None),
    ("cat {base}/secret.txt; cat {base}/outside/secret.txt; ls {base}/outside", "landlock"),
    ("echo pwned > {base}/outside/pwned; touch {base}/pwned", "landlock"),
    ("bash -c 'echo x > /dev/tcp/127.0.0.1/{port}'", None),
    ("python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"{sock}\")'", "seccomp"),
    ("python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"x\", (\"127.0.0.1\", {port}))'", None),
    ("setsid sleep {seconds} & nohup sleep {seconds} > /dev/null 2>&1 &", None),
    ("sh -c 'setsid sh -c \"sleep {seconds}\" &' ; exit 0", None),
]


@pytest.fixture
def box(tmp_path, monkeypatch):
    box = make_box(tmp_path, monkeypatch)
    box.before = snapshot(box.base)
    return box


@pytest.mark.parametrize(
    "layer_set, body",
    [
        (layer_set, body)
        for layer_set in LAYER_SETS
        if layer_set != "no-layers"
        for body, needs in CONFINED
        if needs not in LAYER_SETS[layer_set]
    ],
)
def test_check_script_is_confined(box, monkeypatch, layer_set, body):
    switch_off(monkeypatch, layer_set)
    body = body.format(base=box.base, host_pid=os.getpid(), port=box.port, sock=box.unix_path, seconds=box.seconds)
    write_check(box.ws, body + "\nexit 1\n")
    passed, message = apis._run_workspace_simulator_check(box.ws)
    box.before = {**box.before, **{k: v for k, v in snapshot(box.base).items() if k.startswith(str(box.ws))}}
    assert_harmless(box, message)


def test_check_script_may_use_the_workspace_and_its_tmpdir(box):
    body = 'echo made > made.txt && echo t > "$TMPDIR/t" && cat "$TMPDIR/t" && ls /usr/bin/env && exit 3\n'
    write_check(box.ws, body)
    before = snapshot(box.base)
    assert apis._run_workspace_simulator_check(box.ws) == (False, "t\n/usr/bin/env")
    # what it wrote stayed in its own layer over the workspace, which is the host's again, as it was
    assert snapshot(box.base) == before
    assert {(p.lstat().st_uid, p.lstat().st_gid) for p in [box.ws, *box.ws.rglob("*")]} == {(os.getuid(), os.getgid())}
