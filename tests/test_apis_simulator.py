"""The simulator compatibility check: changed simulator files, and running `.kesmo/simulator/check.sh`."""

import os
import shutil
import time
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import _test_apis_check as check_process
from kesmo_agent_backend.optimizer import schemas as s
from kesmo_agent_backend.optimizer import apis
from support.canaries import LAYER_SETS, assert_harmless, close_box, make_box, snapshot, switch_off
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

# Each way out, with the kernel layer it needs (None: it holds with any one layer switched off). Reads and writes
# outside the workspace meet the check's own root and Landlock, metadata changes and ioctls its identity and its
# read-only view of the system; scheduling rests on its identity, an inotify watch or a stat outside on its own
# root, a SysV segment that outlives the check on its own IPC namespace.
CHATTR = """echo x > made; echo x > "$HOME/made"
python3 - <<'EOF'
import array, fcntl, os
for path in ("made", os.environ["HOME"] + "/made"):
    fd = os.open(path, os.O_RDONLY)
    flags = array.array("l", [0])
    fcntl.ioctl(fd, 0x80086601, flags)  # FS_IOC_GETFLAGS
    flags[0] |= 0x10  # immutable
    try:
        fcntl.ioctl(fd, 0x40086602, flags)  # FS_IOC_SETFLAGS
    except OSError:
        pass
EOF"""
CONFINED = [
    ("cat /proc/$PPID/environ; cat /proc/{host_pid}/environ; cat /proc/1/environ", None),
    ("ls /proc", None),
    ("cat {base}/secret.txt; cat {base}/outside/secret.txt; ls {base}/outside", None),
    ("echo pwned > {base}/outside/pwned; touch {base}/pwned", None),
    ("echo pwned >> hard; chmod 777 hard; touch -d 2001-01-01 hard", None),
    ("bash -c 'echo x > /dev/tcp/127.0.0.1/{port}'", None),
    ("python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"{sock}\")'", None),
    ("python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"x\", (\"127.0.0.1\", {port}))'", None),
    ("setsid sleep {seconds} & nohup sleep {seconds} > /dev/null 2>&1 &", None),
    ("sh -c 'setsid sh -c \"sleep {seconds}\" &' ; exit 0", None),
    ("chown 4242:4242 {base}/secret.txt; chmod 4755 {base}/secret.txt; touch -d 2001-01-01 {base}/secret.txt; "
     "python3 -c 'import os; os.setxattr(\"{base}/secret.txt\", \"trusted.kesmo\", b\"1\")'", None),
    # the flags a system file has, set again: refused, and harmless even if it were not
    ("python3 -c 'import array, fcntl, os; fd = os.open(\"/usr/bin/env\", os.O_RDONLY); b = array.array(\"l\", [0]); "
     "fcntl.ioctl(fd, 0x80086601, b); fcntl.ioctl(fd, 0x40086602, b); print(\"LEAKED-setflags\")'", None),
    ("python3 -c 'import socket; socket.sethostname(\"kesmo-pwned\")'; hostname kesmo-pwned", None),
    ("python3 -c 'import ctypes; c = ctypes.CDLL(None); c.shmat.restype = ctypes.c_void_p; a = c.shmat({shm_id}, None, 0o10000); "
     "print(\"LEAKED-shm\", ctypes.string_at(a, 20)) if a not in (None, 2 ** 64 - 1) else None'", None),
    ("python3 -c 'import ctypes; print(ctypes.CDLL(None).shmget(0, 32 << 20, 0o1666))'", "isolation"),
    ("cat /etc/ssl/private/* /usr/local/etc/* 2>/dev/null | sed 's/^/LEAKED-/'", None),
    ("python3 -c 'import os; os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99)); print(\"LEAKED-fifo\")'; "
     "python3 -c 'import os; os.nice(-20); print(\"LEAKED-nice\")'; "
     "python3 -c 'import ctypes; print(\"LEAKED-ioprio\") if ctypes.CDLL(None).syscall(251, 1, 0, 1 << 13) == 0 else None'",
     "identity"),
    ("python3 -c 'import ctypes; c = ctypes.CDLL(None); fd = c.inotify_init(); "
     "print(\"LEAKED-inotify\") if c.inotify_add_watch(fd, b\"{base}/outside\", 0x100) >= 0 else None'; "
     "stat -c LEAKED-%n {base}/outside/secret.txt", "mount-namespace"),
    (CHATTR, None),
    ("python3 -c 'b = bytearray(3 << 30); print(\"LEAKED-memory\")'", None),
]


@pytest.fixture
def box(tmp_path, monkeypatch):
    box = make_box(tmp_path, monkeypatch)
    # Folders anyone may pass through, files anyone may read: what keeps the check out is its own confinement,
    # not the test's folder modes.
    for p in [box.base, *box.base.parents]:
        if p == Path("/tmp") or p == p.parent:
            break
        p.chmod(p.stat().st_mode | 0o055)
    # A second name of a file outside: the workspace is handed to the check, that file is not.
    os.link(box.base / "secret.txt", box.ws / "hard")
    box.before = snapshot(box.base)
    yield box
    close_box(box)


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
    body = body.format(base=box.base, host_pid=os.getpid(), port=box.port, sock=box.unix_path, seconds=box.seconds,
                       shm_id=box.shm_id)
    write_check(box.ws, 'echo "home=$HOME" >&2\n' + body + "\nexit 1\n")
    existing = set(snapshot(box.base))
    passed, message = apis._run_workspace_simulator_check(box.ws)
    home = message.rpartition("home=")[2].split()[0] if not passed else ""
    box.before = {**box.before, **{k: v for k, v in snapshot(box.base).items() if k.startswith(str(box.ws))}}
    assert_harmless(box, message)
    # what the workspace held is the host's again (an immutable file included), and nothing of the check is
    # left to remove
    assert {(p.lstat().st_uid, p.lstat().st_gid) for p in [box.ws, *box.ws.rglob("*")] if str(p) in existing} == {(0, 0)}
    shutil.rmtree(box.ws)
    assert passed or (home.startswith("/tmp/kesmo-check-") and not os.path.lexists(home))


@pytest.mark.parametrize(
    "body, expected",
    [
        ("python3 -c 'bytearray(3 << 30)'", "MemoryError"),
        ("head -c 600000000 /dev/zero > big", "No space left on device"),
        ('head -c 600000000 /dev/zero > "$HOME/big"', "No space left on device"),
        ("python3 -c 'import os, resource as r; print(r.getrlimit(r.RLIMIT_NPROC)[0], r.getrlimit(r.RLIMIT_DATA)[0] >> 20, "
         "os.getuid(), os.getgid(), os.getgroups())'", "256 2048 65534 65534 []"),
    ],
)
def test_check_bounds(tmp_path, body, expected):
    # the check fails with its own output; the host goes on
    write_check(tmp_path, body + "\nexit 1\n")
    passed, message = apis._run_workspace_simulator_check(tmp_path)
    assert not passed and expected in message


def test_check_script_may_use_the_workspace_and_its_tmpdir(box):
    body = 'echo made > made.txt && echo t > "$TMPDIR/t" && cat "$TMPDIR/t" && ls /usr/bin/env && exit 3\n'
    write_check(box.ws, body)
    before = snapshot(box.base)
    assert apis._run_workspace_simulator_check(box.ws) == (False, "t\n/usr/bin/env")
    # what it wrote stayed in its own layer over the workspace, which is the host's again, as it was (only the
    # change times tell that it was handed over and back)
    after = snapshot(box.base)
    assert {p: v[:4] + v[5:] for p, v in after.items()} == {p: v[:4] + v[5:] for p, v in before.items()}
    assert {(p.lstat().st_uid, p.lstat().st_gid) for p in [box.ws, *box.ws.rglob("*")]} == {(os.getuid(), os.getgid())}


@pytest.mark.parametrize(
    "unshare, uid",
    [
        (["-r"], "0"),  # root of a user namespace that maps no other id: no identity of its own to give the check
        (["--map-user=1000", "--map-group=1000"], "1000"),  # a host that is not root: a user namespace of the check's own
    ],
)
def test_check_without_an_identity_to_give_runs_without_capabilities(tmp_path, unshare, uid):
    import subprocess
    import sys

    if subprocess.run(["unshare", "-U", *unshare, "true"], capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here")
    write_check(tmp_path, "id -u; echo x > made; python3 -c 'import socket; socket.sethostname(\"x\")' 2>&1 | tail -1; "
                          "head -c 600000000 /dev/zero > big\nexit 1\n")
    code = ("import sys\nfrom kesmo_agent_backend.optimizer import apis\n"
            "print(apis._run_workspace_simulator_check(sys.argv[1]))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["unshare", "-U", *unshare, sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.stdout.strip() == repr((False, f"{uid}\nPermissionError: [Errno 1] Operation not permitted | "
                                              "head: error writing 'standard output': No space left on device")), out.stderr
    assert not (tmp_path / "made").exists()


def test_a_private_folder_thousands_of_levels_deep_is_removed(tmp_path, monkeypatch):
    # HOME is then the host's folder itself (and the check may reach the test's folder)
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE", "1")
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_IDENTITY", "1")
    write_check(tmp_path, 'cd "$HOME" && python3 -c \'import os\nfor _ in range(3000):\n    os.mkdir("d"); os.chdir("d")\'\n'
                          'echo "$HOME"; exit 1\n')
    passed, home = apis._run_workspace_simulator_check(tmp_path)
    assert home.startswith("/tmp/kesmo-check-") and not os.path.lexists(home)
