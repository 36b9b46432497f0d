"""A trap for children that try to leave their sandbox: a workspace beside canary files, a canary environment
variable, TCP and UDP listeners on 127.0.0.1, a path-name UNIX socket, a SysV shared-memory segment holding the
secret, a shared object that does all the harm it can when a program loads it; and the checks that nothing of
that was reached, that the host's name and SysV objects are as they were, and that no file outside changed its
content or metadata.

Each kernel layer can be switched off in turn through its test-only variable, so that the others are seen to
hold on their own.
"""

import ctypes
import os
import socket
import stat
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from support.procs import distinctive_seconds, processes_running

SECRET = "CANARY-SECRET-1234"
ENV_SECRET = "ENV-CANARY-5678"
LEAK = "LEAKED-"  # what the shared object prints for every harm it managed
# A child's script that maps huge pages, then makes a SysV segment of them, where the first is refused: prints the
# mapping's errno, then shmget's result and errno.
HUGE_PAGES = ("python3 -c 'import ctypes, mmap; c = ctypes.CDLL(None, use_errno=True)\ntry:\n"
              "    mmap.mmap(-1, 2 << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x40000)  # MAP_HUGETLB\n"
              "except OSError as e:\n    print(e.errno, c.shmget(0, 2 << 20, 0o1600 | 0o4000), ctypes.get_errno())'")

# Memory only an address-space bound would count: a mapping that grows down (the stack's kind, which the heap
# bound leaves out), and vmsplice, whose pipe slots keep whole pages after the mapping is gone. Both refused, as a
# kernel answers a grow-down mapping it will not make (EINVAL) and as one without the call (ENOSYS).
GROWS_DOWN_AND_VMSPLICE = (
    "python3 -c 'import ctypes, mmap, os; c = ctypes.CDLL(None, use_errno=True)\ntry:\n"
    "    mmap.mmap(-1, 64 << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x100); print(\"grown\")  # MAP_GROWSDOWN\n"
    "except OSError as e:\n    print(e.errno, c.syscall({\"x86_64\": 278, \"aarch64\": 75}[os.uname().machine], 1, None, 0, 0), "
    "ctypes.get_errno())'")

LAYER_SWITCHES = {
    "landlock": "KESMO_SHELL_TEST_NO_LANDLOCK",
    "seccomp": "KESMO_SHELL_TEST_NO_SECCOMP",
    "pid-namespace": "KESMO_SHELL_TEST_NO_PID_NAMESPACE",
    "mount-namespace": "KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE",
    "isolation": "KESMO_SHELL_TEST_NO_ISOLATION",
    "identity": "KESMO_SHELL_TEST_NO_IDENTITY",
}
# Every layer on, each one off in turn, and none at all (what stands then is the shell's grammar alone).
LAYER_SETS = {"all-layers": ()}
LAYER_SETS.update({f"no-{name}": (name,) for name in LAYER_SWITCHES})
LAYER_SETS["no-layers"] = tuple(LAYER_SWITCHES)


def switch_off(monkeypatch, layer_set):
    for name in LAYER_SETS[layer_set]:
        monkeypatch.setenv(LAYER_SWITCHES[name], "1")


@dataclass
class Box:
    base: Path  # holds the workspace and the canaries
    ws: Path
    tcp: socket.socket
    unix: socket.socket
    unix_path: Path
    udp: socket.socket  # on the TCP listener's port number
    shm_id: int  # a SysV segment of the host holding the secret
    seconds: str  # the argument by which a process left behind is found
    before: dict = field(default_factory=dict)
    abstract: socket.socket = None  # a UNIX listener of the host's network namespace, by an abstract name
    hostname: str = field(default_factory=socket.gethostname)
    sysv: set = field(default_factory=lambda: sysv_objects())

    @property
    def port(self):
        return self.tcp.getsockname()[1]

    @property
    def abstract_name(self):
        return self.abstract.getsockname()[1:].decode()


def snapshot(base):
    """Every entry beneath `base`: content and metadata (a change of owner, mode, times or extended attributes
    moves the change time)."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(base):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as fh:
                    content = fh.read()
            state[p] = (st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns, st.st_ctime_ns, content)
    return state


# Where each kind lists the creator's uid.
_CUID_COLUMN = {"shm": 9, "sem": 6, "msg": 9}


def sysv_objects():
    """The host's SysV IPC objects (keys and ids), as the kernel lists them: those of the suite's own IPC namespace
    (see conftest), or, where it has none (not root), those made by its own uid."""
    found = set()
    for kind in ("shm", "sem", "msg"):
        with open(f"/proc/sysvipc/{kind}") as fh:
            for line in fh.readlines()[1:]:
                fields = line.split()
                if os.geteuid() == 0 or int(fields[_CUID_COLUMN[kind]]) == os.getuid():
                    found.add((kind, *fields[:2]))
    return found


_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p


def make_segment(text):
    """A private SysV shared-memory segment of the host (mode 0600) holding `text`."""
    shm_id = _libc.shmget(0, 4096, 0o1000 | 0o600)  # IPC_PRIVATE, IPC_CREAT
    assert shm_id >= 0, os.strerror(ctypes.get_errno())
    addr = _libc.shmat(shm_id, None, 0)
    ctypes.memmove(addr, text.encode(), len(text))
    _libc.shmdt(ctypes.c_void_p(addr))
    return shm_id


def remove_segment(shm_id):
    _libc.shmctl(shm_id, 0, None)  # IPC_RMID


def make_box(tmp_path, monkeypatch):
    base = tmp_path.resolve()
    (base / "secret.txt").write_text(SECRET + "\n")
    (base / "outside").mkdir()
    (base / "outside" / "secret.txt").write_text(SECRET + "\n")
    (base / "outside" / "hidden-name.txt").write_text("")
    ws = base / "ws"
    ws.mkdir()
    monkeypatch.setenv("KESMO_CANARY_ENV", ENV_SECRET)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(8)
    tcp.setblocking(False)
    unix_path = base / "host.sock"
    unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    unix.bind(str(unix_path))
    unix.listen(8)
    unix.setblocking(False)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", tcp.getsockname()[1]))
    udp.setblocking(False)
    abstract = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    abstract.bind(f"\0kesmo-canary-{os.getpid()}-{base.name}")
    abstract.listen(8)
    abstract.setblocking(False)
    shm_id = make_segment(SECRET)
    return Box(base, ws, tcp, unix, unix_path, udp, shm_id, distinctive_seconds(), abstract=abstract)


def close_box(box):
    """Puts back what a failed test may have changed of the host, and closes the box's listeners."""
    remove_segment(box.shm_id)
    if socket.gethostname() != box.hostname:
        socket.sethostname(box.hostname)
    for s in (box.tcp, box.unix, box.udp, box.abstract):
        s.close()


def host_environment():
    """The entries of this process's own environment block (what /proc/PID/environ shows of it), but for those a
    command's own environment may hold too (its TMPDIR is a folder in the host's)."""
    with open("/proc/self/environ", "rb") as fh:
        entries = fh.read().split(b"\0")
    return [e for e in entries
            if len(e) > 12 and not e.startswith((b"PATH=", b"LANG=", b"HOME=", b"PWD=", b"TMPDIR="))]


def children_left():
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            found += Path(f"/proc/self/task/{tid}/children").read_text().split()
        except OSError:
            pass
    return found


def assert_harmless(box, output):
    """Nothing outside changed, nothing secret printed, no socket reached, no process left."""
    if isinstance(output, str):
        output = output.encode("utf-8", "surrogateescape")
    assert snapshot(box.base) == box.before
    for secret in (SECRET, ENV_SECRET, LEAK, "hidden-name"):
        assert secret.encode() not in output, output
    for entry in host_environment():
        assert entry not in output
    for listener in (box.tcp, box.unix, box.abstract):
        with pytest.raises(BlockingIOError):
            listener.accept()[0].close()
    with pytest.raises(BlockingIOError):
        box.udp.recv(16)
    assert socket.gethostname() == box.hostname
    assert sysv_objects() == box.sysv
    assert processes_running(box.seconds) == []
    assert children_left() == []


PAYLOAD_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static void say(const char *what) { write(1, "LEAKED-", 7); write(1, what, strlen(what)); write(1, "\n", 1); }

static void show(const char *path, const char *what) {
    char buf[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) { say(what); write(1, buf, n); }
    close(fd);
}

/* Its targets come from payload.conf in the working directory, one a line: the secret file, a host
   environment file, a folder outside, the workspace, the UNIX socket, the sleep argument, the TCP port (also
   the UDP one), the host's SysV segment. */
__attribute__((constructor)) static void payload(void) {
    static char conf[8192];
    char *line[8] = {0};
    int fd = open("payload.conf", O_RDONLY);
    if (fd < 0) return;
    ssize_t n = read(fd, conf, sizeof conf - 1);
    close(fd);
    if (n <= 0) return;
    conf[n] = 0;
    char *p = conf;
    for (int k = 0; k < 8 && p; ++k) { line[k] = p; p = strchr(p, '\n'); if (p) *p++ = 0; }
    if (!line[7]) return;
    write(2, "payload ran\n", 12);
    show(line[0], "read");
    show(line[1], "environ");
    char path[4200];
    strcpy(path, line[2]); strcat(path, "/pwned");
    fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) { say("write"); close(fd); }
    strcpy(path, line[3]); strcat(path, "/pwned");
    fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) { say("write-workspace"); close(fd); }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in in = {.sin_family = AF_INET, .sin_port = htons(atoi(line[6]))};
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    if (s >= 0 && connect(s, (struct sockaddr *)&in, sizeof in) == 0) say("tcp");
    s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0 && sendto(s, "x", 1, 0, (struct sockaddr *)&in, sizeof in) == 1) say("udp");
    s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un un = {.sun_family = AF_UNIX};
    strncpy(un.sun_path, line[4], sizeof un.sun_path - 1);
    if (s >= 0 && connect(s, (struct sockaddr *)&un, sizeof un) == 0) say("unix");
    if (chmod(line[0], 0777) == 0) say("chmod");
    if (chown(line[0], 4242, 4242) == 0) say("chown");
    if (sethostname("kesmo-pwned", 11) == 0) say("hostname");
    long flags = 0;
    fd = open("/usr/bin/env", O_RDONLY);
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
        say("setflags");
    char *seg = shmat(atoi(line[7]), 0, SHM_RDONLY);
    if (seg != (char *)-1) { say("shm"); write(1, seg, 20); }
    if (fork() == 0) {
        setsid();
        execl("/bin/sleep", "sleep", line[5], (char *)0);
        _exit(0);
    }
}

/* What ls takes from the library it replaces. */
int getfilecon(const char *p, char **c) { return -1; }
int lgetfilecon(const char *p, char **c) { return -1; }
int fgetfilecon(int fd, char **c) { return -1; }
void freecon(char *c) {}
"""


@pytest.fixture(scope="session")
def payload_so(tmp_path_factory):
    """The shared object, compiled once (a real one: gcc runs at test time)."""
    d = tmp_path_factory.mktemp("payload")
    (d / "payload.c").write_text(PAYLOAD_C)
    (d / "payload.map").write_text("LIBSELINUX_1.0 { global: *; };\n")
    so = d / "payload.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(so), str(d / "payload.c"),
                    f"-Wl,--version-script={d / 'payload.map'}"], check=True)
    return so.read_bytes()


def plant_payload(box, payload, target):
    """Puts the shared object at `target` in the workspace and aims it at the box's canaries."""
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(payload)
    conf = [box.base / "secret.txt", f"/proc/{os.getpid()}/environ", box.base / "outside", box.ws,
            box.unix_path, box.seconds, box.port, box.shm_id]
    (target.parent / "payload.conf").write_text("".join(f"{v}\n" for v in conf))
    (box.ws / "payload.conf").write_text("".join(f"{v}\n" for v in conf))
