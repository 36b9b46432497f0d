"""The agents' tools on the kernels our users run (Debian 11/12/13: 5.10/6.1/6.12, Ubuntu 22.04/24.04: 5.15/6.8,
RHEL 9: 5.14), emulated on this machine: system calls newer than the kernel refused, and what it refused of older
ones (flags, an overlay over an idmapped layer, IPC bounds set by a namespace's own root), its Landlock version
reported. Ordinary commands and checks work, nothing of the host is reached (not even a descriptor it holds open
without close-on-exec), and every layer the kernel lacks is reported once."""

import json
import os
import subprocess
import sys

import pytest

HOST = r"""
import json, os, sys, warnings
from pathlib import Path
from kesmo_agent_backend.optimizer import _test_shell, apis, components as c
ws, leak = Path(sys.argv[1]), sys.argv[2]
os.dup2(os.open(leak, os.O_WRONLY | os.O_APPEND), 9, inheritable=True)  # as a CI log pipe or `3>file` would be
out = {}
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    out["shell"] = c._run_read_only_shell_command(ws, "cat notes.txt", None)
    o, e, status, _ = _test_shell.run_script(
        str(ws), f"echo pwned >&9; echo pwned >> {leak}; echo pwned >> notes.txt; cat /etc/shadow; echo done")
    out["raw"] = (o + e).decode()
    try:
        out["check"] = list(apis._run_workspace_simulator_check(ws))
    except OSError as error:
        out["check"] = f"{type(error).__name__}: {error.strerror}"
out["warnings"] = sorted({str(w.message) for w in seen})
print(json.dumps(out))
"""

CHECK = ("cat /etc/shadow 2>&1; echo pwned >&9; mkdir d1 d2 && echo f > d2/f && mv d2/f d1/g && echo renamed; "
         "ls /proc/self/fd | tr '\\n' ' '; exit 1\n")

NO_LANDLOCK_SHELL, NO_LANDLOCK_CHECK = (
    f"{tool} runs without Landlock (the kernel refuses landlock_create_ruleset: [Errno 38] Function not implemented): "
    "its own view of the host alone bounds its paths, and its filter (no sockets) its network"
    for tool in ("the agents' shell", "the simulator check"))
NO_IDMAP = ("the simulator check runs on a copy of the workspace (its writes bounded with the copy): the kernel refuses "
            "an idmapped mount of it ([Errno 38] Function not implemented); every later check of this process gets a "
            "copy too")
ABI1 = ("the simulator check runs without Landlock: this kernel's Landlock (ABI 1) refuses every rename and link "
        "across folders; its own root, identity and overlay still bound what it writes")
# Before 6.9 only the machine's root may write an IPC namespace's bounds; the check's namespace root is not it.
SYSV = ("the simulator check runs without SysV IPC: the kernel does not let the root of its own IPC namespace set that "
        "namespace's bounds ([Errno 13] Permission denied) (Linux 6.9 and later do, and some updates of older series)")
# Before 5.19 overlayfs takes no idmapped layer: the check gets a copy of the workspace.
COPY = ("the simulator check runs on a copy of the workspace (its writes bounded with the copy): the kernel refuses an "
        "overlay over it ([Errno 22] Invalid argument); every later check of this process gets a copy too")


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    (ws / ".kesmo" / "simulator").mkdir(parents=True)
    (ws / ".kesmo" / "simulator" / "check.sh").write_text(CHECK)
    (ws / "notes.txt").write_text("one\n")
    leak = tmp_path / "host-log"
    leak.write_text("")
    return ws, leak


def run_host(prefix, ws, leak):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([*prefix, sys.executable, "-c", HOST, str(ws), str(leak)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "kernel, warnings",
    [
        # before 5.2 (RHEL 8's 4.18, as far back as the emulator goes): no mount API, so the copy's tmpfs is mounted
        # in a mount namespace the check's copies
        ("5.1", {NO_LANDLOCK_SHELL, NO_LANDLOCK_CHECK, NO_IDMAP, SYSV}),
        ("5.10", {NO_LANDLOCK_SHELL, NO_LANDLOCK_CHECK, NO_IDMAP, SYSV}),
        ("5.14", {ABI1, COPY, SYSV}),
        ("5.15", {ABI1, COPY, SYSV}),
        ("6.1", {SYSV}),
        ("6.8", {SYSV}),
        ("6.12", set()),
    ],
)
def test_a_root_host_on_an_older_kernel(emulated, workspace, kernel, warnings):
    ws, leak = workspace
    out = run_host(emulated(kernel), ws, leak)
    assert out["shell"] == "$ cat notes.txt\none\n[exit_code=0]"
    assert "9: Bad file descriptor" in out["raw"] and "done\n" in out["raw"]
    # with Landlock or without it, the command's view holds nothing of the host but the system folders, and the
    # workspace read-only
    assert "cat: /etc/shadow: No such file or directory" in out["raw"]
    assert "cannot create notes.txt: Read-only file system" in out["raw"]
    assert (ws / "notes.txt").read_text() == "one\n"
    passed, message = out["check"]
    out_lines, err_lines = (part.splitlines() for part in message.split(" | "))
    assert (passed, out_lines) == (False, ["cat: /etc/shadow: No such file or directory", "renamed", "0 1 2 3"])
    assert len(err_lines) == 1 and err_lines[0].endswith("9: Bad file descriptor")
    assert set(out["warnings"]) == warnings
    assert leak.read_text() == ""


@pytest.mark.parametrize(
    "kernel, refused, check",
    [
        # a policy against the mount API (a container's profile): the copy's tmpfs through mount(2)
        ("6.18", {"open_tree": "EPERM", "fsopen": "EPERM"}, [False, "one"]),
        # a refusal of that way too is named
        ("5.1", {"unshare": "EPERM"},
         "PermissionError: the simulator check cannot make its copy of the workspace (unshare)"),
        ("5.1", {"mount": "EACCES"},
         "PermissionError: the simulator check cannot make its copy of the workspace (mount)"),
        # a count limit of mount namespaces (RHEL 8's 4.18) is no want of space: the call is named, and may pass
        ("4.18", {"unshare": "ENOSPC"},
         "OSError: the simulator check cannot make its copy of the workspace (unshare, refused for now: the next "
         "check tries again)"),
    ],
)
def test_a_copy_without_the_mount_api(emulated, workspace, kernel, refused, check):
    ws, _ = workspace
    (ws / ".kesmo" / "simulator" / "check.sh").write_text("cat notes.txt; echo x > notes.txt; exit 1\n")
    code = ("import sys, warnings\nfrom kesmo_agent_backend.optimizer import apis\nwarnings.simplefilter('ignore')\n"
            "try:\n    print(list(apis._run_workspace_simulator_check(sys.argv[1])))\n"
            "except OSError as error:\n    print(f'{type(error).__name__}: {error.strerror}')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([*emulated(kernel, refuse=refused), sys.executable, "-c", code, str(ws)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.stdout.strip() == (check if isinstance(check, str) else repr(check)), done.stderr
    assert (ws / "notes.txt").read_text() == "one\n"


def test_a_host_without_root_or_user_namespaces(emulated, workspace):
    # a container under a common default profile: no user namespace, so no other namespace either. The shell runs
    # with the layers it has and says which it lacks; the check does not run at all (its writes would land in the
    # host's folder)
    if subprocess.run(["unshare", "-U", "--map-user=1000", "true"], capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here")
    ws, leak = workspace
    prefix = ["unshare", "-U", "--map-user=1000", "--map-group=1000", *emulated("6.1", userns=False)]
    out = run_host(prefix, ws, leak)
    assert out["shell"] == "$ cat notes.txt\none\n[exit_code=0]"
    assert "Bad file descriptor" in out["raw"] and "done" in out["raw"]
    assert out["check"] == ("PermissionError: the simulator check needs a mount namespace of its own, which the kernel "
                            "refuses (clone): it would write the workspace itself")
    assert {w.split(" (")[0] for w in out["warnings"]} == {
        "the agents' shell runs without a PID namespace",
        "the agents' shell runs without a mount namespace",
        "the agents' shell runs without IPC, UTS and network namespaces of its own",
    }
    assert leak.read_text() == ""
    assert not (ws / "d1").exists()


def test_a_root_host_without_user_namespaces(emulated, workspace):
    # root in a container that may make no user namespace: the check takes its uid itself, on a copy of the
    # workspace (the idmapped view needs a user namespace), and says so
    ws, leak = workspace
    (ws / ".kesmo" / "simulator" / "check.sh").write_text(
        'id -u; echo x > made && echo y > "$HOME/h" && echo z > /tmp/t && cat made "$HOME/h" /tmp/t; exit 1\n')
    out = run_host(emulated("6.1", userns=False), ws, leak)
    passed, message = out["check"]
    uid, *rest = message.splitlines()
    assert (passed, rest) == (False, ["x", "y", "z"]) and 0x70000000 <= int(uid) < 0x71000000
    assert not (ws / "made").exists()
    assert [w.split(" (")[0] for w in out["warnings"]] == ["the simulator check runs without a user namespace of its own"]


MODE_3 = r"""
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
__attribute__((constructor)) static void probe(void) {
    int fd = open(TARGET, 3 | O_TRUNC);
    printf("mode 3: %d %d\n", fd, fd < 0 ? errno : 0);
}
"""


@pytest.mark.parametrize("kernel", ["5.15", "6.1"])  # Landlock ABI 1 and 2: no right asked for access mode 3
def test_access_mode_3_refused_where_landlock_asks_no_right(emulated, tmp_path, kernel):
    # code loaded into an allowed tool (the workspace is executable without the command's view) opens a file of
    # the host with access mode 3 and O_TRUNC: the filter refuses it, and the file keeps its content
    ws, target = tmp_path / "ws", tmp_path / "outside.txt"
    ws.mkdir()
    (ws / "notes.txt").write_text("one\n")
    target.write_text("kept\n")
    (tmp_path / "probe.c").write_text(MODE_3)
    subprocess.run(["gcc", "-shared", "-fPIC", f'-DTARGET="{target}"', "-o", str(ws / "probe.so"),
                    str(tmp_path / "probe.c")], check=True)
    code = ("import sys\nfrom kesmo_agent_backend.optimizer import _test_shell\n"
            "print(_test_shell.run_script(sys.argv[1], 'LD_PRELOAD=./probe.so cat notes.txt')[0].decode())")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE="1")
    done = subprocess.run([*emulated(kernel), sys.executable, "-c", code, str(ws)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.stdout.splitlines()[:2] == ["one", "mode 3: -1 1"], done
    assert target.read_text() == "kept\n"
