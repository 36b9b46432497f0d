"""The kernel emulator of the tests (tests/support/kernel_emulator.c) answers as the kernels it stands for."""

import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

# Run under the emulator: what the kernel answered, by errno name ("ok" for success).
PROBE = r"""
import ctypes, errno, json, os, platform, signal, struct, subprocess

libc = ctypes.CDLL(None, use_errno=True)

def call(nr, *args):
    r = libc.syscall(ctypes.c_long(nr), *[a if isinstance(a, ctypes.Array) else ctypes.c_long(a) for a in args])
    return r if r >= 0 else -ctypes.get_errno()

def name(r):
    return "ok" if r >= 0 else errno.errorcode[-r]

def ruleset(*fields):  # landlock_create_ruleset(attr, size, 0)
    attr = ctypes.create_string_buffer(struct.pack(f"{len(fields)}Q", *fields))
    fd = call(444, attr, len(fields) * 8, 0)
    if fd >= 0:
        os.close(fd)
    return name(fd)

def clone_namespaces():  # the package's way: clone with namespace flags, user namespace included
    flags = 0x10000000 | 0x20000000 | 0x00020000 | signal.SIGCHLD  # NEWUSER | NEWPID | NEWNS
    pid = call({"x86_64": 56, "aarch64": 220}[platform.machine()], flags, 0, 0, 0, 0)
    if pid == 0:
        os._exit(0)
    return name(pid) if pid < 0 else ("ok" if os.waitpid(pid, 0)[1] == 0 else "failed")

abi = call(444, 0, 0, 1)
print(json.dumps({
    "release": os.uname().release,
    "abi": abi if abi >= 0 else name(abi),
    "close_range": name(call(436, 1000, 1000, 0)),
    "cloexec": name(call(436, 1000, 1000, 4)),
    "process_mrelease": name(call(448, -1, 0)),
    "cachestat": name(call(451, -1, 0, 0, 0)),
    "truncate_right": ruleset(1 << 14),
    "tcp_rights": ruleset(1, 3),
    "clone3": name(call(435, 0, 0)),
    "memfd_exec": name(call({"x86_64": 319, "aarch64": 279}[platform.machine()], ctypes.create_string_buffer(b"m"), 0x10)),
    "true": subprocess.run(["/bin/true"]).returncode,
    "clone": clone_namespaces(),
}))
"""


def probe(prefix):
    done = subprocess.run(prefix + [sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "kernel, landlock_abi, abi, cloexec, mrelease, cachestat, truncate_right, tcp_rights, memfd_exec",
    [
        ("5.10", None, "ENOSYS", "EINVAL", "ENOSYS", "ENOSYS", "ENOSYS", "ENOSYS", "EINVAL"),
        ("5.14", None, 1, "ok", "ENOSYS", "ENOSYS", "EINVAL", "E2BIG", "EINVAL"),
        ("5.15", None, 1, "ok", "EBADF", "ENOSYS", "EINVAL", "E2BIG", "EINVAL"),
        ("6.1", None, 2, "ok", "EBADF", "ENOSYS", "EINVAL", "E2BIG", "EINVAL"),
        ("6.3", None, 3, "ok", "EBADF", "ENOSYS", "ok", "E2BIG", "ok"),
        ("6.8", None, 4, "ok", "EBADF", "EBADF", "ok", "ok", "ok"),
        ("6.8", 0, "ENOSYS", "ok", "EBADF", "EBADF", "ENOSYS", "ENOSYS", "ok"),
        ("5.15", 3, 3, "ok", "EBADF", "ENOSYS", "ok", "E2BIG", "EINVAL"),
    ],
)
def test_answers_as_the_kernel(emulated, kernel, landlock_abi, abi, cloexec, mrelease, cachestat, truncate_right,
                               tcp_rights, memfd_exec):
    got = probe(emulated(kernel, landlock_abi=landlock_abi))
    assert got == {
        "release": f"{kernel}.0-emulated", "abi": abi, "close_range": "ok", "cloexec": cloexec,
        "process_mrelease": mrelease, "cachestat": cachestat, "truncate_right": truncate_right,
        "tcp_rights": tcp_rights, "clone3": "EINVAL", "true": 0, "clone": "ok", "memfd_exec": memfd_exec,
    }


# An overlay whose lower layer is an idmapped mount (as the check's view of the workspace is): overlayfs took
# such layers from 5.19 on.
IDMAPPED_OVERLAY = r"""
import ctypes, errno, os, subprocess, sys, time
libc = ctypes.CDLL(None, use_errno=True)
d = sys.argv[1]
for sub in ("src", "lower", "upper", "work", "merged"):
    os.mkdir(f"{d}/{sub}")
holder = subprocess.Popen(["unshare", "--user", "sleep", "60"])  # the user namespace of the idmapping
while os.readlink(f"/proc/{holder.pid}/ns/user") == os.readlink("/proc/self/ns/user"):
    time.sleep(0.01)
for ids in ("uid_map", "gid_map"):
    with open(f"/proc/{holder.pid}/{ids}", "w") as f:
        f.write("0 4242 1\n")
userns = os.open(f"/proc/{holder.pid}/ns/user", os.O_RDONLY)
tree = libc.syscall(428, -100, f"{d}/src".encode(), 1 | os.O_CLOEXEC)  # open_tree(AT_FDCWD, OPEN_TREE_CLONE)
attr = (ctypes.c_uint64 * 4)(0x00100000, 0, 0, userns)  # MOUNT_ATTR_IDMAP
assert libc.syscall(442, tree, b"", 0x1000, attr, 32) == 0  # mount_setattr(AT_EMPTY_PATH)
assert libc.syscall(429, tree, b"", -100, f"{d}/lower".encode(), 4) == 0  # move_mount(F_EMPTY_PATH)
holder.kill()
for lower in ("src", "lower"):
    r = libc.mount(b"overlay", f"{d}/merged".encode(), b"overlay", 0,
                   f"lowerdir={d}/{lower},upperdir={d}/upper,workdir={d}/work".encode())
    print(lower, "ok" if r == 0 else errno.errorcode[ctypes.get_errno()])
    if r == 0:
        libc.umount2(f"{d}/merged".encode(), 0)
"""


@pytest.mark.parametrize("kernel, idmapped", [("5.15", "EINVAL"), ("5.19", "ok"), ("6.8", "ok")])
def test_an_overlay_over_an_idmapped_layer(emulated, tmp_path, kernel, idmapped):
    done = subprocess.run(emulated(kernel) + ["unshare", "--mount", sys.executable, "-c", IDMAPPED_OVERLAY,
                                              str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.returncode) == (f"src ok\nlower {idmapped}\n", 0), done.stderr


# An overlay mounted by the root of a user namespace of its own (as a check's is where the host is not root):
# overlayfs took such mounts from 5.11 on.
USERNS_OVERLAY = r"""
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
for sub in ("lower", "upper", "work", "merged"):
    os.mkdir(sub)
r = libc.mount(b"overlay", b"merged", b"overlay", 0, b"lowerdir=lower,upperdir=upper,workdir=work,userxattr")
print("ok" if r == 0 else errno.errorcode[ctypes.get_errno()])
"""


@pytest.mark.parametrize("kernel, mounted", [("4.18", "EPERM"), ("5.10", "EPERM"), ("5.11", "ok"), ("6.8", "ok")])
def test_an_overlay_from_a_user_namespace(emulated, tmp_path, kernel, mounted):
    done = subprocess.run(emulated(kernel) + ["unshare", "--user", "--map-root-user", "--mount", sys.executable, "-c",
                                              USERNS_OVERLAY, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.returncode) == (mounted + "\n", 0), done.stderr


# The SysV IPC sysctls of an IPC namespace of one's own, written by the machine's root, or by the root of a user
# namespace of one's own that a user made (by path, relative to the folder, and the POSIX queues' limit too).
SYSCTLS = ("cd /proc/sys/kernel; for f in /proc/sys/kernel/shmmax ./msgmni sem /proc/sys/fs/mqueue/msg_max; do "
           "echo 64 > $f 2>/dev/null && echo ok || echo refused; done; cat shmmax")


@pytest.mark.parametrize("kernel, uid, written", [
    ("5.15", None, "ok"), ("6.8", None, "ok"), ("5.15", 4242, "refused"), ("6.8", 4242, "refused"),
    ("6.9", 4242, "ok"),
])
def test_ipc_sysctls_of_an_ipc_namespace_of_its_own(emulated, kernel, uid, written):
    done = subprocess.run(emulated(kernel, uid=uid) + ["unshare", "--user", "--map-root-user", "--ipc", "sh", "-c",
                                                       SYSCTLS], capture_output=True, text=True, timeout=60)
    *results, shmmax = done.stdout.split()
    assert results == [written] * 4 and (shmmax == "64") == (written == "ok"), done.stderr


def test_refused_calls(emulated):
    # a policy that refuses calls the kernel has: each fails with its errno whatever its arguments, in place of
    # what the emulator would answer (uname, which it otherwise answers itself)
    script = ("import ctypes, errno, os\nc = ctypes.CDLL(None, use_errno=True)\n"
              "def e(r): return 'ok' if r >= 0 else errno.errorcode[ctypes.get_errno()]\n"
              "ns = os.open('/proc/self/ns/uts', os.O_RDONLY)\n"
              "u = ctypes.create_string_buffer(400)\n"
              "print(e(c.setns(ns, 0)), e(c.syscall(442, -1, b'', 0, None, 0)), e(c.uname(u)), e(c.getpid()))")
    done = subprocess.run(emulated("6.8", refuse={"setns": "EPERM", "mount_setattr": "EINVAL", "uname": "38"})
                          + [sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["EPERM", "EINVAL", "ENOSYS", "ok"], done.stderr
    # ... only where the first argument holds the bits given (a new mount namespace, not a new UTS one), and only the
    # first calls where a count is given (a limit that passes); the emulator's own answer after those
    script = ("import ctypes, errno, os\nc = ctypes.CDLL(None, use_errno=True)\n"
              "def e(r): return 'ok' if r >= 0 else errno.errorcode[ctypes.get_errno()]\n"
              "u = ctypes.create_string_buffer(400)\n"
              "print(e(c.unshare(os.CLONE_NEWUTS)), e(c.unshare(os.CLONE_NEWNS)), e(c.uname(u)), e(c.uname(u)), "
              "u.raw[130:150].split(b'\\0')[0].decode())")
    done = subprocess.run(emulated("6.8", refuse={"unshare/0x20000": "EPERM", "uname": "ENOSPC@1"})
                          + [sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["ok", "EPERM", "ENOSPC", "ok", "6.8.0-emulated"], done.stderr
    for bad in ({"nosuchcall": "EPERM"}, {"setns": "ENOSUCHERROR"}, {"setns/0": "EPERM"}, {"setns": "EPERM@x"}):
        done = subprocess.run(emulated("6.8", refuse=bad) + ["true"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 125 and done.stderr.startswith("kernel_emulator: "), done.stderr


def test_without_user_namespaces(emulated):
    got = probe(emulated("6.8", userns=False))
    assert (got["clone"], got["clone3"], got["true"]) == ("EPERM", "ENOSYS", 0)

    # As a non-root user, where unprivileged user namespaces would otherwise be allowed; uname answers a
    # caller that changed its uid too.
    script = "id -u; id -G; uname -r; unshare -U true"
    done = subprocess.run(emulated("6.1", userns=False, uid=65534) + ["sh", "-c", script], capture_output=True,
                          text=True, timeout=60, env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
    assert done.stdout == "65534\n65534\n6.1.0-emulated\n"
    assert done.returncode != 0 and "Operation not permitted" in done.stderr


def test_host_name_is_the_callers_own(emulated):
    done = subprocess.run(emulated("5.14") + ["unshare", "--uts", "sh", "-c", "hostname emulated-host && uname -nr"],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout == "emulated-host 5.14.0-emulated\n", done.stderr


def supervisors(token):
    """Processes whose command line holds `token`: the supervisor is a copy of the launcher."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.mark.parametrize("script, status", [("exit 7", 7), ("kill -TERM $$", -signal.SIGTERM)])
def test_exit_status_and_supervisor_lifetime(emulated, script, status):
    token = f"emulated-{uuid.uuid4()}"
    # A descendant outlives the program: the supervisor still ends with the program.
    done = subprocess.run(emulated("6.1") + ["sh", "-c", f"sleep 60 >/dev/null 2>&1 & echo $!; {script}", token],
                          capture_output=True, text=True, timeout=60)
    try:
        assert done.returncode == status
        deadline = time.monotonic() + 30
        while supervisors(token) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert supervisors(token) == []
    finally:
        os.kill(int(done.stdout), signal.SIGKILL)
