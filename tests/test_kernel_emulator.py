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
    "true": subprocess.run(["/bin/true"]).returncode,
    "clone": clone_namespaces(),
}))
"""


def probe(prefix):
    done = subprocess.run(prefix + [sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "kernel, landlock_abi, abi, cloexec, mrelease, cachestat, truncate_right, tcp_rights",
    [
        ("5.10", None, "ENOSYS", "EINVAL", "ENOSYS", "ENOSYS", "ENOSYS", "ENOSYS"),
        ("5.14", None, 1, "ok", "ENOSYS", "ENOSYS", "EINVAL", "E2BIG"),
        ("5.15", None, 1, "ok", "EBADF", "ENOSYS", "EINVAL", "E2BIG"),
        ("6.1", None, 2, "ok", "EBADF", "ENOSYS", "EINVAL", "E2BIG"),
        ("6.8", None, 4, "ok", "EBADF", "EBADF", "ok", "ok"),
        ("6.8", 0, "ENOSYS", "ok", "EBADF", "EBADF", "ENOSYS", "ENOSYS"),
        ("5.15", 3, 3, "ok", "EBADF", "ENOSYS", "ok", "E2BIG"),
    ],
)
def test_answers_as_the_kernel(emulated, kernel, landlock_abi, abi, cloexec, mrelease, cachestat, truncate_right,
                               tcp_rights):
    got = probe(emulated(kernel, landlock_abi=landlock_abi))
    assert got == {
        "release": f"{kernel}.0-emulated", "abi": abi, "close_range": "ok", "cloexec": cloexec,
        "process_mrelease": mrelease, "cachestat": cachestat, "truncate_right": truncate_right,
        "tcp_rights": tcp_rights, "clone3": "EINVAL", "true": 0, "clone": "ok",
    }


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
