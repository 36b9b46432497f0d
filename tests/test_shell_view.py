"""The shell's own view of the host when the kernel or a policy refuses parts of it, and the prepared view kept for
the host's life: what a command may reach then, what is remembered, and that the kept view follows the host's
mounts. Each case runs a host of its own (a process of its own: what is remembered is the process's)."""

import errno
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

# Where a raw command (past the grammar) finds itself: in the host's tree, in a copy of the prepared view (which
# has an empty stand-in for each top-level folder of the host, /var among them), or in a view of its own (the
# folders on the way to its paths only).
WHERE = "if test -e /proc/self; then echo host; elif test -d /var; then echo prepared; else echo own; fi"

PRELUDE = r"""
import errno, json, os, sys, warnings
from pathlib import Path
from kesmo_agent_backend.optimizer import _test_shell, components as c
warnings.simplefilter("always")
seen = []
warnings.showwarning = lambda message, *_: seen.append(str(message))
WHERE = %r

def raw(ws, script):
    try:
        o, e, status, _ = _test_shell.run_script(str(ws), script)
        return (o + e).decode()
    except OSError as error:
        return f"{errno.errorcode[error.errno]} {error.filename}"
""" % WHERE


def run_host(prefix, code, *args, env=None):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    done = subprocess.run([*prefix, sys.executable, "-c", PRELUDE + code, *map(str, args)], capture_output=True,
                          text=True, env=full, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def user_namespaces():
    return subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True).returncode == 0


@pytest.fixture
def box(tmp_path):
    """A workspace other users may read (in a folder they may not), beside the host's files a command must not
    touch: a root-owned file every user may read, a secret only its owner may, a device node only its owner may
    write."""
    ws = tmp_path / "ws"
    ws.mkdir(mode=0o755)
    ws.chmod(0o755)
    (ws / "notes.txt").write_text("one\ntwo\n")
    (ws / "notes.txt").chmod(0o644)
    (tmp_path / "public.txt").write_text("kept\n")
    (tmp_path / "public.txt").chmod(0o644)
    (tmp_path / "secret.txt").write_text("SECRET\n")
    (tmp_path / "secret.txt").chmod(0o600)
    return tmp_path


# What a command past the grammar tries on the host: its uid, a write to a file every user may read, a read of the
# owner's secret.
HARM = ("{{ id -u; echo pwned >> {base}/public.txt; echo pwned > {base}/secret.txt; cat {base}/secret.txt; "
        "cat /etc/shadow >/dev/null && echo shadow-read; " + WHERE + "; }} 2>&1")

NO_VIEW_NO_LANDLOCK = r"""
base = Path(sys.argv[1]); ws = base / "ws"
out = {"grammar": c._run_read_only_shell_command(ws, "cat notes.txt | wc -l", None)}
out["raw"] = [raw(ws, sys.argv[2]) for _ in range(2)]
ws.chmod(0o700)  # now only its owner (root) may read it, as explore's copy
out["closed"] = [c._run_read_only_shell_command(ws, "cat notes.txt", None),
                 raw(ws, "id -u; cat notes.txt ../secret.txt 2>&1; ls /proc/self/fd | wc -l")]
out["closed after"] = [oct(ws.stat().st_mode), os.listxattr(ws)]
os.chown(ws, 4242, 4242)  # another user's folder: not ours to open to anyone
try:
    c._run_read_only_shell_command(ws, "ls", None)
    out["other"] = "ran"
except OSError as error:
    out["other"] = f"{type(error).__name__}: {error}"
out["other after"] = [oct(ws.stat().st_mode), os.listxattr(ws)]
out["warnings"] = sorted(set(seen))
print(json.dumps(out))
"""

ENOSYS = "[Errno 38] Function not implemented"
IDENTITY = ("the agents' shell runs without its own view of the host or Landlock (the kernel refuses "
            f"landlock_create_ruleset: {ENOSYS}): as an identity of its own (a uid that owns nothing on the host), "
            "which reads and writes only what every user may")
LANDLOCK = (f"the agents' shell runs without Landlock (the kernel refuses landlock_create_ruleset: {ENOSYS}): its own "
            "view of the host alone bounds its paths, and its filter (no sockets) its network")
NO_MOUNT = ("the agents' shell runs without a mount namespace {}: no view of its own, no read-only, noexec remount, "
            "and its private folder is a plain folder of the host with no bound on what it holds")
NEWNS = "0x20000"  # CLONE_NEWNS
EPERM, ENOSPC = "[Errno 1] Operation not permitted", "[Errno 28] No space left on device"
# A container's default profile: none of the calls of a view.
CONTAINER = {"mount": "EPERM", "unshare": "EPERM", "pivot_root": "EPERM", f"clone/{NEWNS}": "EPERM"}


@pytest.mark.parametrize(
    "kernel, refuse, where, warning, lost",
    [
        # a container's filter against the view's calls: no view, and as root no uid that owns root's files
        ("5.10", {"pivot_root": "EPERM"}, None, f"(the kernel refuses pivot_root: {EPERM})",
         f"the kernel refuses pivot_root: {EPERM}"),
        ("5.10", {"mount": "EPERM"}, None, f"(the kernel refuses mount: {EPERM})", f"the kernel refuses mount: {EPERM}"),
        ("5.10", {"unshare": "EPERM", f"clone/{NEWNS}": "EPERM"}, None, f"(the kernel refuses clone: {EPERM})",
         f"the kernel refuses clone: {EPERM}"),
        ("4.18", CONTAINER, None, f"(the kernel refuses clone: {EPERM})", f"the kernel refuses clone: {EPERM}"),
        # the mount namespaces' count limit reached: the same for this command, tried again by the next
        ("5.10", {f"unshare/{NEWNS}": "ENOSPC", f"clone/{NEWNS}": "ENOSPC"}, None,
         f"(the kernel refused clone for now: {ENOSPC}; tried again each time)",
         f"the kernel refused clone for now: {ENOSPC}; tried again each time"),
        # only the prepared view's call: each command builds its own
        ("5.10", {"move_mount": "EPERM"}, "own", None, None),
        # a root on the initial ramfs: the new root moved onto / and entered with chroot
        ("5.10", {"pivot_root": "EINVAL"}, "own", None, None),
    ],
)
def test_without_landlock_or_a_view_no_host_file_is_written(emulated, box, kernel, refuse, where, warning, lost):
    out = run_host(emulated(kernel, refuse=refuse), NO_VIEW_NO_LANDLOCK, box, HARM.format(base=box))
    assert out["grammar"] == "$ cat notes.txt | wc -l\n2\n[exit_code=0]"
    assert (box / "public.txt").read_text() == "kept\n" and (box / "secret.txt").read_text() == "SECRET\n"
    for text in out["raw"]:
        uid, *rest = text.split("\n")
        assert "SECRET" not in text and "shadow-read" not in text, text
        if where:  # its own view: nothing of the host there but the system folders
            assert uid == "0" and rest[-2] == where and "Read-only file system" in text, text
        else:  # an identity that owns nothing, in the host's tree
            assert 0x70000000 <= int(uid) < 0x71000000 and rest[-2] == "host" and "Permission denied" in text, text
    # a workspace closed to every other user (explore's copy): read, and nothing else, for the command's life
    shell, raw_text = out["closed"]
    assert shell == "$ cat notes.txt\none\ntwo\n[exit_code=0]"
    uid, *rest = raw_text.split("\n")
    assert rest[:2] == ["one", "two"] and "SECRET" not in raw_text
    assert out["closed after"] == [oct(0o40700), []]
    assert out["other after"] == [oct(0o40700), []]
    if where:
        assert uid == "0" and out["other"] == "ran"  # root still reads a folder only its owner may
        assert out["warnings"] == [LANDLOCK]
        return
    assert 0x70000000 <= int(uid) < 0x71000000
    assert rest[2] == "cat: ../secret.txt: Permission denied"
    assert int(rest[3]) <= 16  # its own bound of open files
    assert out["other"] == ("PermissionError: [Errno 13] Permission denied (the command runs as an identity of its own "
                            f"where the kernel gives it neither a view of its own ({lost}) nor Landlock, and that "
                            "identity may not read its working folder)")
    assert out["warnings"] == sorted([IDENTITY, NO_MOUNT.format(warning)])


# What the identity may take of the machine's pools, and leave in the folders every user may write.
POOLS = """
import os, sys, time
def most(make):
    n = 0
    try:
        while n < 1000:
            make()
            n += 1
    except OSError as error:
        return [n, error.errno]
def child():
    if os.fork() == 0:
        os.close(1), os.close(2), time.sleep(60), os._exit(0)
print(most(lambda: os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY)), most(child))
"""

# A folder it opens to every user, in which another uid puts a file while it runs (it waits for it).
LEAVES = ("ulimit -p; ulimit -n; echo x > /tmp/{tag}-file; mkdir /var/tmp/{tag}-dir && echo y > /var/tmp/{tag}-dir/f; "
          "head -c 65536 /dev/zero > /dev/shm/{tag}-shm; ln -s /tmp/{tag}-kept /tmp/{tag}-link; "
          "ln -s /tmp /var/tmp/{tag}-dir/up; (umask 0; mkdir /tmp/{tag}-shared) && echo z > /tmp/{tag}-shared/mine; "
          "i=0; while ! test -e /tmp/{tag}-shared/nobodys && test $i -lt 600; do sleep 0.05; i=$((i+1)); done; "
          "ls -d /tmp/{tag}-* /var/tmp/{tag}-* /dev/shm/{tag}-*; python3 - < pools.py")


def put_nobodys_file(shared: Path):
    """Puts a file of uid 65534 into `shared` once it appears (whole: made beside it, then moved in)."""
    for _ in range(1500):
        if shared.is_dir():
            break
        time.sleep(0.02)
    staged = shared.with_name(shared.name + "-staged")
    staged.write_text("nobody's\n")
    os.chown(staged, 65534, 65534)
    staged.rename(shared / "nobodys")


@pytest.mark.parametrize(
    "kernel, refuse, bounds",
    [
        # its uid is its own: its processes and threads are counted exactly; open files, and with them
        # pseudo-terminals, at most 16 for each of them
        ("4.18", CONTAINER, ["72", "16"]),
        ("5.10", {"mount": "EPERM"}, ["72", "16"]),
    ],
)
def test_the_identitys_bounds_and_what_it_leaves(emulated, box, kernel, refuse, bounds):
    tag = f"kesmo-left-{os.getpid()}-{kernel}"
    kept = Path(f"/tmp/{tag}-kept")
    kept.write_text("root's\n")  # a file of another uid, which a link of the identity's names
    (box / "ws" / "pools.py").write_text(POOLS)
    (box / "ws" / "pools.py").chmod(0o644)
    made = [Path(p) for p in (f"/tmp/{tag}-file", f"/var/tmp/{tag}-dir", f"/dev/shm/{tag}-shm", f"/tmp/{tag}-link")]
    shared = Path(f"/tmp/{tag}-shared")
    other = threading.Thread(target=put_nobodys_file, args=(shared,))
    other.start()
    try:
        out = run_host(emulated(kernel, refuse=refuse), "print(json.dumps(raw(Path(sys.argv[1]) / 'ws', sys.argv[2])))",
                       box, LEAVES.format(tag=tag))
        other.join()
        lines = out.splitlines()
        assert lines[:2] == bounds and len(lines[2:-1]) == 6, out  # all it made, and root's file
        ptys, processes = json.loads(f"[{lines[-1].replace('] [', '], [')}]")
        assert ptys[0] <= 13 and ptys[1] == errno.EMFILE, out  # beside its three streams
        assert processes[0] < 72 and processes[1] == errno.EAGAIN, out
        assert [p for p in made if os.path.lexists(p)] == []  # removed once it ended
        assert kept.read_text() == "root's\n" and Path("/tmp").is_dir()
        # its folder that holds another uid's file stays, emptied of its own
        assert os.listdir(shared) == ["nobodys"] and (shared / "nobodys").read_text() == "nobody's\n"
    finally:
        other.join()
        kept.unlink()
        shutil.rmtree(shared, ignore_errors=True)
        for p in made:
            if p.is_dir() and not p.is_symlink():
                shutil.rmtree(p)
            elif os.path.lexists(p):
                p.unlink()


AT_ONCE = r"""
import threading
ws = Path(sys.argv[1]) / "ws"
ws.chmod(0o700)
replies = []
def commands():
    replies.extend(c._run_read_only_shell_command(ws, "cat notes.txt", None) for _ in range(3))
threads = [threading.Thread(target=commands) for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps([sorted(set(replies)), len(replies), oct(ws.stat().st_mode), os.listxattr(ws)]))
"""


def test_commands_at_once_in_a_closed_workspace(emulated, box):
    # each command's identity is granted the folder beside the others' and loses it alone; the last puts the
    # folder back as it was
    out = run_host(emulated("5.10", refuse={"mount": "EPERM"}), AT_ONCE, box)
    assert out == [["$ cat notes.txt\none\ntwo\n[exit_code=0]"], 18, oct(0o40700), []]


def test_without_landlock_or_a_view_or_an_identity_no_command_runs(emulated, box):
    # root in a user namespace that maps no identity of its own (a container mapping a few ids): the command
    # does not start rather than run as a uid that owns root's files
    code = ("ws = Path(sys.argv[1]) / 'ws'\n"
            "try:\n    out = c._run_read_only_shell_command(ws, 'cat notes.txt', None)\n"
            "except OSError as error:\n    out = f'{type(error).__name__}: {error}'\n"
            "print(json.dumps([out, raw(ws, 'echo pwned >> ../public.txt')]))")
    prefix = emulated("5.10", refuse={"mount": "EPERM"}) + ["unshare", "--user", "--map-root-user"]
    out = run_host(prefix, code, box)
    assert out == ["PermissionError: [Errno 1] Operation not permitted (the command would run with the host's files "
                   "writable: the kernel gives it neither a view of its own (the kernel refuses mount: [Errno 1] "
                   "Operation not permitted) nor Landlock, and no identity of its own is mapped here)", "EPERM None"]
    assert (box / "public.txt").read_text() == "kept\n"


# Explore under a host umask that closes what it writes to other users: the agents' commands, as the identity, read
# the code, the artifacts and what the editor made.
EXPLORE = r"""
import asyncio, types
import pytest
from kesmo_agent_backend.optimizer import apis
from test_apis_explore import Agents, explore_input
os.umask(int(sys.argv[1], 8))
agents, replies = Agents(pytest.MonkeyPatch()), {}
def commands(role, ws, *lines):
    replies[role] = [c._run_read_only_shell_command(ws, line, None) for line in lines]
async def structure():
    commands("structure", agents.workspaces[-1], "ls agent", "cat agent/main.py", "rg -c SIM .kesmo",
             "rg -l . .kesmo_optimizer/grounding/active-path-summary.json")
agents.before_structure = structure
async def diagnosis(**kwargs):
    commands("diagnosis", kwargs["workspace_path"], "rg -c Lookups .kesmo_optimizer/failure_analysis.json")
    return await agents.run_diagnosis(**kwargs)
apis._run_explore_diagnosis_agent = diagnosis
def edit(ws):
    c._WorkspaceApplyPatchEditor(ws).create_file(types.SimpleNamespace(path="agent/new/deep.py", diff="+DEEP = 1\n"))
    commands("editor", ws, "ls agent/new", "cat agent/new/deep.py")
    return "Added."
agents.edit = edit
out = asyncio.run(apis.explore(explore_input()))
print(json.dumps({"status": out.status, "replies": replies, "warnings": sorted(set(seen))}))
"""


@pytest.mark.parametrize("umask", ["027", "077"])
def test_explores_workspace_is_read_by_the_identity_whatever_the_umask(emulated, umask):
    out = run_host(emulated("4.18", refuse=CONTAINER), EXPLORE, umask)
    assert out["status"] == "applied", out
    assert out["replies"] == {
        "structure": ["$ ls agent\nmain.py\n[exit_code=0]", "$ cat agent/main.py\nprint('hi')\n[exit_code=0]",
                      "$ rg -c SIM .kesmo\n.kesmo/simulator/src/sim.py:1\n[exit_code=0]",
                      "$ rg -l . .kesmo_optimizer/grounding/active-path-summary.json\n"
                      ".kesmo_optimizer/grounding/active-path-summary.json\n[exit_code=0]"],
        "diagnosis": ["$ rg -c Lookups .kesmo_optimizer/failure_analysis.json\n1\n[exit_code=0]"],
        "editor": ["$ ls agent/new\ndeep.py\n[exit_code=0]", "$ cat agent/new/deep.py\nDEEP = 1\n[exit_code=0]"],
    }
    assert IDENTITY in out["warnings"]


UNREACHABLE = r"""
blocked, other = Path(sys.argv[1]), Path(sys.argv[2])
out = {"raw": raw(blocked, "ls")}
try:
    c._run_read_only_shell_command(blocked, "ls", None)
except OSError as error:
    out["shell"] = [type(error).__name__, error.errno, error.filename]
out["after"] = [raw(other, WHERE).strip() for _ in range(2)]
out["warnings"] = sorted(set(seen))
print(json.dumps(out))
"""


@pytest.mark.parametrize("landlock", [True, False])
def test_a_workspace_the_host_cannot_enter_is_that_commands_failure(box, landlock):
    # as a FUSE mount without allow_other or NFS with root_squash is to the host: here the workspace reached through
    # another process's root (/proc/1/root), which the host may not pass (it may not trace that process), and which
    # the command's view cannot bind either. The command fails with the kernel's answer, naming the folder; the
    # next command, in another workspace, keeps its view.
    other = box / "ws"
    blocked = Path("/proc/1/root" + str(other))
    if os.geteuid() == 0:
        if not user_namespaces():
            pytest.skip("no user namespaces here: root passes every process's root")
        prefix = ["unshare", "--user", "--map-root-user", "--mount"]  # root there, without the right to trace
    else:
        prefix = []
        try:
            os.listdir(blocked)
            pytest.skip("this user may pass /proc/1/root here")
        except PermissionError:
            pass
    env = {} if landlock else {"KESMO_SHELL_TEST_NO_LANDLOCK": "1"}
    out = run_host(prefix, UNREACHABLE, blocked, other, env=env)
    assert out["raw"] == f"EACCES {blocked}"
    assert out["shell"] == ["PermissionError", errno.EACCES, str(blocked)]
    assert out["after"] == ["prepared" if os.geteuid() == 0 else "own"] * 2
    assert not [w for w in out["warnings"] if "mount namespace" in w]


PASSING = r"""
ws = Path(sys.argv[1]) / "ws"
print(json.dumps({"where": [raw(ws, WHERE).strip() for _ in range(3)], "warnings": sorted(set(seen))}))
"""


@pytest.mark.parametrize(
    "refuse, where",
    [
        # the prepared view refused for now: the first command builds its own, the next joins a prepared one
        ({"unshare": "ENOSPC@1"}, ["own", "prepared", "prepared"]),
        ({"unshare": "ENOMEM@1"}, ["own", "prepared", "prepared"]),
        # the workspace's mounts beneath refused read-only for now: the same
        ({"mount_setattr": "ENOMEM@1"}, ["own", "prepared", "prepared"]),
        # a mount namespace refused for the first command and the second one's prepared view: its count limit
        # reached, memory or descriptors short
        ({f"unshare/{NEWNS}": "ENOSPC@2", f"clone/{NEWNS}": "ENOSPC@1"}, ["host", "own", "prepared"]),
        ({f"unshare/{NEWNS}": "ENOMEM@2", f"clone/{NEWNS}": "ENOMEM@1"}, ["host", "own", "prepared"]),
        ({f"unshare/{NEWNS}": "EAGAIN@2", f"clone/{NEWNS}": "EAGAIN@1"}, ["host", "own", "prepared"]),
        ({f"unshare/{NEWNS}": "EMFILE@2", f"clone/{NEWNS}": "EMFILE@1"}, ["host", "own", "prepared"]),
    ],
)
def test_a_refusal_that_passes_is_tried_again(emulated, box, refuse, where):
    out = run_host(emulated("6.12", refuse=refuse), PASSING, box)
    assert out["where"] == where
    err = getattr(errno, max(refuse.values()).split("@")[0])
    assert out["warnings"] == ([NO_MOUNT.format(f"(the kernel refused clone for now: [Errno {err}] {os.strerror(err)}; "
                                                "tried again each time)")] if "host" in where else [])


START = r"""
ws = Path(sys.argv[1]) / "ws"
out = []
for _ in range(2):
    try:
        out.append(c._run_read_only_shell_command(ws, "echo hi", None))
    except OSError as error:
        out.append(f"{type(error).__name__}: {error}")
print(json.dumps(out))
"""


def test_processes_refused_for_now_are_named_so(emulated, box):
    # the kernel short of processes as the command starts (its vfork, with a PID namespace and without): that
    # command fails naming the call and that it may pass; the next one runs
    out = run_host(emulated("6.12", refuse={"clone/0x4000": "EAGAIN@2"}), START, box)
    assert out == ["BlockingIOError: [Errno 11] Resource temporarily unavailable (starting the command's processes: "
                   "clone, refused for now: it may pass)", "$ echo hi\nhi\n[exit_code=0]"]


PID_NAMESPACE = r"""
ws = Path(sys.argv[1]) / "ws"
pids = []
for _ in range(2):
    input()  # the user namespaces' limit is set for this command
    pids.append(raw(ws, "echo $$").strip())
    print(json.dumps({"pids": pids, "warnings": sorted(set(seen))}), flush=True)
"""

LIMITED = r"""
import subprocess, sys
limit = "/proc/sys/user/max_user_namespaces"
host = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
for value in ("1", "1000"):  # the host's own user namespace is the one allowed; then room for more
    with open(limit, "w") as f:
        f.write(value)
    host.stdin.write("go\n")
    host.stdin.flush()
    line = host.stdout.readline()
print(line, end="")
sys.exit(host.wait())
"""


def test_a_host_without_root_gets_its_pid_namespace_back(box):
    # a host that is not root whose user namespaces reach their count limit: its command runs without any
    # namespace (no privilege for a PID namespace then), and the next one, the limit no longer reached, in a PID
    # namespace of its own again (that first refusal was no policy's)
    if not user_namespaces():
        pytest.skip("no user namespaces here")
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    host = ["unshare", "--user", "--map-user=1000", "--map-group=1000", sys.executable, "-c", PRELUDE + PID_NAMESPACE,
            str(box)]
    done = subprocess.run(["unshare", "--user", "--map-root-user", sys.executable, "-c", LIMITED, *host],
                          capture_output=True, text=True, env=full, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["pids"][0] != "1" and out["pids"][1] == "1"
    assert "the agents' shell runs without a PID namespace (the kernel refused clone for now: [Errno 28] No space left " \
           "on device; tried again each time)" in " ".join(out["warnings"])


FOLLOW = r"""
import subprocess
ws, folder, device = Path(sys.argv[1]) / "ws", sys.argv[2], sys.argv[3]
def mount(*args):
    subprocess.run(["mount", *args], check=True)
def umount(path):
    return subprocess.run(["umount", path], capture_output=True, text=True).returncode
def holds(dev):  # a file system on it is still mounted somewhere (an exclusive open is refused)
    try:
        os.close(os.open(dev, os.O_RDONLY | os.O_EXCL))
        return False
    except OSError:
        return True
tool = c._run_read_only_shell_command
out = {}
os.environ["KESMO_SHELL_TEST_NO_LANDLOCK"] = "1"  # the view alone shows what it mirrors
forked = sys.argv[4] == "forked"
if forked:
    raw(ws, "true")  # the view kept
if device:
    mount(device, folder)
else:
    mount("-t", "tmpfs", "-o", "size=64k", "kesmo-old", folder)
Path(folder, "marker").write_text("old\n")
if forked:
    # The host forks before its next command (a change it has not yet seen), and each command below runs in the
    # child and in the parent, in turn the one first and the other (a change taken by one must reach the other).
    asks, answers = os.pipe(), os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(asks[1])
            for line in os.fdopen(asks[0]):
                name, args, landlock = json.loads(line)
                os.environ.pop("KESMO_SHELL_TEST_NO_LANDLOCK", None)
                os.environ.update(landlock)
                try:
                    reply = {"raw": raw, "tool": tool, "warnings": lambda: seen}[name](*args)
                except Exception as error:
                    reply = f"{type(error).__name__}: {error}"
                os.write(answers[1], (json.dumps(reply) + "\n").encode())
        finally:
            os._exit(0)
    os.close(asks[0])
    os.close(answers[1])
    to_child, from_child = os.fdopen(asks[1], "w"), os.fdopen(answers[0])
    def in_child(name, *args):
        landlock = {k: v for k, v in os.environ.items() if k == "KESMO_SHELL_TEST_NO_LANDLOCK"}
        to_child.write(json.dumps([name, [str(a) if isinstance(a, Path) else a for a in args], landlock]) + "\n")
        to_child.flush()
        return json.loads(from_child.readline())
    turn = [0]
    def in_both(name, run):
        def each(*args):
            turn[0] += 1
            if turn[0] % 2:
                theirs = in_child(name, *args)
                mine = run(*args)
            else:
                mine = run(*args)
                theirs = in_child(name, *args)
            return mine if mine == theirs else {"parent": mine, "child": theirs}
        return each
    raw, tool = in_both("raw", raw), in_both("tool", tool)
out["mounted"] = raw(ws, f"cat {folder}/marker")
out["unmounted"] = umount(folder)
out["gone"] = raw(ws, f"cat {folder}/marker")
if device:
    import time
    deadline = time.monotonic() + 10
    while holds(device) and time.monotonic() < deadline:
        time.sleep(0.05)
    out["released"] = not holds(device)
mount("-t", "tmpfs", "-o", "size=64k", "kesmo-new", folder)
Path(folder, "marker").write_text("new\n")
out["new"] = raw(ws, f"cat {folder}/marker")
umount(folder)
del os.environ["KESMO_SHELL_TEST_NO_LANDLOCK"]
out["cat"] = tool(ws, "cat notes.txt", None)
mount("--bind", "/usr/bin/tac", "/usr/bin/cat")
out["tac"] = [tool(ws, command, None)
              for command in ("cat notes.txt", "cat notes.txt | wc -l")]
out["tool unmounted"] = umount("/usr/bin/cat")
out["cat again"] = tool(ws, "cat notes.txt", None)
if forked:
    seen += in_child("warnings")
    to_child.close()
    out["child"] = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
out["warnings"] = sorted(set(seen))
print(json.dumps(out))
"""


@pytest.mark.skipif(shutil.which("tac") != "/usr/bin/tac" or not os.path.exists("/usr/bin/cat"),
                    reason="needs /usr/bin/tac and /usr/bin/cat")
@pytest.mark.parametrize("host", ["one", "forked"])
def test_the_kept_view_follows_the_hosts_mounts(box, host):
    # in a mount namespace of the test's own: a file system mounted under a system folder, then unmounted (the
    # view lets it go: a device under it is free again), another mounted there, and a program bound over a tool;
    # a host that forked once its view was kept: parent and child each follow every change
    folder = next((f for f in ("/usr/local/games", "/usr/local/src", "/usr/src", "/usr/games") if os.path.isdir(f)),
                  None)
    if folder is None:
        pytest.skip("no folder under /usr to mount on")
    device = ""
    if os.geteuid() == 0:
        prefix = ["unshare", "--mount", "--propagation", "private"]
        image = box / "image"
        with open(image, "wb") as f:
            f.truncate(4 << 20)
        made = subprocess.run(["mkfs.ext2", "-q", "-F", str(image)], capture_output=True)
        attached = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True, text=True)
        if made.returncode == 0 and attached.returncode == 0:
            device = attached.stdout.strip()
    elif user_namespaces():
        prefix = ["unshare", "--user", "--map-root-user", "--mount"]
    else:
        pytest.skip("no mount namespace of the test's own here")
    try:
        out = run_host(prefix, FOLLOW, box, folder, device, host)
    finally:
        if device:
            subprocess.run(["losetup", "-d", device], capture_output=True)
    assert (out["mounted"], out["unmounted"]) == ("old\n", 0)
    assert out["gone"] == f"cat: {folder}/marker: No such file or directory\n"
    assert out.get("released", True)
    assert out["new"] == "new\n"
    assert out["cat"] == "$ cat notes.txt\none\ntwo\n[exit_code=0]"
    assert out["tac"] == ["$ cat notes.txt\ntwo\none\n[exit_code=0]", "$ cat notes.txt | wc -l\n2\n[exit_code=0]"]
    assert out["tool unmounted"] == 0
    assert out["cat again"] == out["cat"]
    assert out["warnings"] == []
    assert out.get("child", 0) == 0
