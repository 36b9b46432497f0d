"""The simulator compatibility check: changed simulator files, and running `.kesmo/simulator/check.sh`."""

import concurrent.futures
import json
import ctypes
import mmap
import os
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import _test_apis_check as check_process
from kesmo_agent_backend.optimizer import _test_shell
from kesmo_agent_backend.optimizer import schemas as s
from kesmo_agent_backend.optimizer import apis
from support.canaries import GROWS_DOWN_AND_VMSPLICE, HUGE_PAGES, LAYER_SETS, assert_harmless, close_box, make_box, snapshot, switch_off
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


def namespace_root_sets_ipc_bounds():
    """Whether this kernel lets the root of an IPC namespace's own user namespace set that namespace's bounds."""
    done = subprocess.run(["unshare", "-U", "-r", "-i", "sh", "-c", "echo 64 > /proc/sys/kernel/shmmni"],
                          capture_output=True)
    return done.returncode == 0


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
    # the script is the second process of a PID namespace of its own: the first, a small init of its own, holds
    # nothing of the host (the supervisor, which shares the host's memory, stays outside), and the script's signals
    # to itself work as anywhere else
    # (ps alone: members of a pipeline beside it may not have become what they run yet)
    write_check(tmp_path, "echo $$; seen=$(ps -e -o pid=,comm=); echo \"$seen\" | sort -n | tr -s ' ' | tr '\\n' ,; exit 1\n")
    assert apis._run_workspace_simulator_check(tmp_path) == (False, "2\n 1 init, 2 sh, 3 ps,")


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
    # the host's socket by a second name in the workspace, and by an abstract name of the host's network namespace
    ("python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"host.sock\")'", None),
    ("python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"\\0{abstract}\")'", None),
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
        if p.stat().st_mode & 0o055 != 0o055:  # those that are not (the test's own, under $TMPDIR)
            p.chmod(p.stat().st_mode | 0o055)
    # A second name of a file outside: the workspace is handed to the check, that file is not.
    os.link(box.base / "secret.txt", box.ws / "hard")
    os.link(box.unix_path, box.ws / "host.sock")
    box.before = snapshot(box.base)
    yield box
    close_box(box)


@pytest.mark.parametrize(
    "layer_set, body",
    [
        (layer_set, body)
        for layer_set in LAYER_SETS
        if layer_set not in ("no-layers", "no-mount-namespace", "no-pid-namespace")
        for body, needs in CONFINED
        if needs not in LAYER_SETS[layer_set]
    ],
)
def test_check_script_is_confined(box, monkeypatch, layer_set, body):
    switch_off(monkeypatch, layer_set)
    body = body.format(base=box.base, host_pid=os.getpid(), port=box.port, sock=box.unix_path, seconds=box.seconds,
                       shm_id=box.shm_id, abstract=box.abstract_name)
    write_check(box.ws, 'echo "home=$HOME" >&2\n' + body + "\nexit 1\n")
    box.before = snapshot(box.base)
    passed, message = apis._run_workspace_simulator_check(box.ws)
    home = message.rpartition("home=")[2].split()[0] if not passed else ""
    # what the check wrote stayed in its own layer: the workspace is as it was, every owner and time included,
    # and nothing of the check is left to remove
    assert_harmless(box, message)
    shutil.rmtree(box.ws)
    assert passed or (home.startswith(os.path.join(tempfile.gettempdir(), "kesmo-check-")) and not os.path.lexists(home))


@pytest.mark.parametrize("run", [apis._run_workspace_simulator_check,
                                 lambda ws: check_process.run_check(str(ws), str(ws / ".kesmo/simulator/check.sh"))])
def test_check_without_a_view_of_its_own_does_not_run(box, monkeypatch, tmp_path_factory, run):
    # without a mount namespace its writes would land in the host's folder itself (the tests' own runner says so
    # as the operations' does)
    host_tmp = tmp_path_factory.mktemp("host-tmp")
    monkeypatch.setenv("TMPDIR", str(host_tmp))
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE", "1")
    write_check(box.ws, "echo pwned > made; exit 0\n")
    box.before = snapshot(box.base)
    with pytest.raises(PermissionError, match="needs a mount namespace of its own") as raised:
        run(box.ws)
    assert raised.value.filename == str(box.ws)
    assert_harmless(box, b"")
    assert list(host_tmp.iterdir()) == []


OVERFLOW_GID = int(Path("/proc/sys/kernel/overflowgid").read_text())
# A login's groups as the check's user namespace shows them: its own group as root, the others unmapped.
GROUPS_SEEN_INSIDE = sorted({0 if g == os.getgid() else OVERFLOW_GID for g in os.getgroups()})


@pytest.mark.parametrize(
    "body, expected",
    [
        # every way a process may hold memory: its own (heap, stacks, private mappings) three GiB at once; shared
        # anonymous memory, which no heap bound counts, not at all (a page of it): refused
        ("python3 -c 'bytearray(3 << 30)'", "MemoryError"),
        ("python3 -c 'import mmap\ntry:\n    mmap.mmap(-1, 4096)\nexcept OSError as e: print(\"shared\", e.errno)'",
         "shared 12"),
        ("python3 -c 'import os; os.memfd_create(\"m\")'", "OSError: [Errno 38] Function not implemented"),
        ("python3 -c 'import ctypes; c = ctypes.CDLL(None, use_errno=True); "
         "print(\"segment\", c.shmget(0, 3 << 30, 0o1600), ctypes.get_errno())'", "segment -1 22"),
        ("python3 -c 'import ctypes; c = ctypes.CDLL(None, use_errno=True); "
         "print(\"segments\", [c.shmget(0, 384 << 20, 0o1600) >= 0 for _ in range(3)], ctypes.get_errno())'",
         "segments [True, False, False] 28"),
        # nor huge pages, from a pool the whole machine shares: answered as a kernel without them answers, so that
        # a program falls back to normal pages (EINVAL)
        (HUGE_PAGES, "22 -1 22"),
        # nor what only the address space would count: a mapping that grows down, pages pinned through vmsplice
        (GROWS_DOWN_AND_VMSPLICE, "22 -1 38"),
        ("head -c 600000000 /dev/zero > /dev/shm/big", "No space left on device"),
        ("head -c 600000000 /dev/zero > big", "No space left on device"),
        ('head -c 600000000 /dev/zero > "$HOME/big"', "No space left on device"),
        ("head -c 600000000 /dev/zero > /tmp/big", "No space left on device"),
        # the root of a user namespace of its own (as root, its own uid outside; otherwise the host's), with its
        # limits: processes of its uid, memory, address space, stack, open files, locked memory, queued signals,
        # message queues
        ("python3 -c 'import os, resource as r; print(*(r.getrlimit(getattr(r, \"RLIMIT_\" + n))[0] for n in "
         "(\"NPROC\", \"DATA\", \"AS\", \"STACK\", \"NOFILE\", \"MEMLOCK\", \"SIGPENDING\", \"MSGQUEUE\")), "
         "os.getuid(), os.getgid(), sorted(set(os.getgroups())))'",
         f"256 {2 << 30} {32 << 30} {8 << 20} 1024 65536 1024 262144 0 0 {GROUPS_SEEN_INSIDE if os.geteuid() else []}"),
    ],
)
def test_check_bounds(tmp_path, body, expected):
    # the check fails with its own output; the host goes on
    write_check(tmp_path, body + "\nexit 1\n")
    passed, message = apis._run_workspace_simulator_check(tmp_path)
    assert not passed and expected in message


THREADS = """python3 - <<'EOF'
import threading
started, go = [], threading.Event()
try:
    for _ in range(200):
        started.append(threading.Thread(target=go.wait))
        started[-1].start()
finally:
    go.set()
    print("threads", len(started))
EOF"""


def default_java_fits():
    """Whether a JVM's default first heap (1/64 of the machine's memory, committed at its start) leaves room in the
    check's memory bound of a process (2 GiB) for the rest of what it commits."""
    total = int(Path("/proc/meminfo").read_text().split("MemTotal:")[1].split()[0]) << 10
    return total < 96 << 30


@pytest.mark.parametrize(
    "body, expected",
    [
        (THREADS, "threads 200"),
        pytest.param("java -version 2>&1 | head -1", ' version "', marks=[
            pytest.mark.skipif(shutil.which("java") is None, reason="no java here"),
            pytest.mark.skipif(not default_java_fits(), reason="a JVM's default initial heap is more than the bound")]),
    ],
)
def test_what_a_check_reserves_and_does_not_use_is_not_its_memory(tmp_path, body, expected):
    # each thread's malloc arena and a JVM's heap and class space reserve address space they do not use: a check
    # starts its threads and its JVM with their defaults
    write_check(tmp_path, body + "\nexit 1\n")
    passed, message = apis._run_workspace_simulator_check(tmp_path)
    assert not passed and expected in message, message


JAVA = """cat > H.java <<'EOF'
public class H { public static void main(String[] a) { System.out.println("java says " + (6 * 7)); } }
EOF
javac -d "$TMPDIR/j" H.java && java -cp "$TMPDIR/j" H && java H.java"""
ECHO_SERVER = """python3 - <<'EOF'
import socket, threading
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    server = socket.socket(family)
    server.bind((host, 0))
    server.listen()
    def serve():
        peer, _ = server.accept()
        peer.sendall(peer.recv(64).upper())
    threading.Thread(target=serve).start()
    client = socket.create_connection(server.getsockname()[:2])
    client.sendall(b"echo")
    print("tcp", family.name, client.recv(64).decode())
EOF"""
MANAGER = """cat > m.py <<'EOF'
import multiprocessing
if __name__ == "__main__":
    with multiprocessing.Manager() as manager:
        shared = manager.dict(a=1)
        shared["b"] = 2
        print("manager", sorted(shared.items()))
    with multiprocessing.get_context("forkserver").Pool(2) as pool:
        print("forkserver", pool.map(abs, [-1, -2]))
EOF
timeout 60 python3 m.py"""
# A local server and its clients by the name `localhost` (a test's usual default), the port in a file.
LOCAL_SERVER = """cat > serve.py <<'EOF'
import http.server, os, socket, sys
print(any(a[4][0] == "127.0.0.1" for a in socket.getaddrinfo("localhost", 80)), flush=True)
server = http.server.HTTPServer(("localhost", 0), http.server.SimpleHTTPRequestHandler)
with open("port.tmp", "w") as f:
    f.write(str(server.server_port))
os.rename("port.tmp", "port")
server.timeout = 60
for _ in range(int(sys.argv[1])):
    server.handle_request()
EOF
python3 serve.py {clients} 2>/dev/null &
for _ in $(seq 600); do [ -e port ] && break; sleep 0.05; done
port=$(cat port); echo "served $port" > page
python3 -c "import urllib.request; print(urllib.request.urlopen('http://localhost:$port/page').read().decode() == 'served $port\\n')"
{more}wait"""
NODE_FETCH = ("node -e \"fetch('http://localhost:' + process.argv[1] + '/page').then(r => r.text())"
              ".then(t => console.log('node', t === 'served ' + process.argv[1] + '\\\\n'))\" $port\n")
# The check's host name resolves to an address of its own, as the JDK asks for it.
JAVA_HOST_NAME = """cat > L.java <<'EOF'
public class L { public static void main(String[] a) throws Exception {
    System.out.println(java.net.InetAddress.getLocalHost().getHostName()); } }
EOF
[ "$(java L.java)" = "$(hostname)" ] && echo host name resolves"""
java_fits = pytest.mark.skipif(not default_java_fits(), reason="a JVM's default initial heap is more than the bound")


@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param(JAVA, "java says 42\njava says 42", marks=[
            pytest.mark.skipif(shutil.which("javac") is None, reason="no JDK installed here (javac)"), java_fits]),
        # sockets in its own network namespace: its own loopback, up
        (ECHO_SERVER, "tcp AF_INET ECHO\ntcp AF_INET6 ECHO"),
        (MANAGER, "manager [('a', 1), ('b', 2)]\nforkserver [1, 2]"),
        # names of its own machine, services and protocols, as the system's files have them
        (LOCAL_SERVER.format(clients=1, more=""), "True\nTrue"),
        pytest.param(LOCAL_SERVER.format(clients=2, more=NODE_FETCH), "True\nTrue\nnode true",
                     marks=pytest.mark.skipif(shutil.which("node") is None, reason="no node here")),
        pytest.param(JAVA_HOST_NAME, "host name resolves",
                     marks=[pytest.mark.skipif(shutil.which("java") is None, reason="no java here"), java_fits]),
        pytest.param("python3 -c 'import socket; print(socket.getservbyname(\"http\"), socket.getprotobyname(\"tcp\"))'",
                     "80 6", marks=pytest.mark.skipif(not os.path.exists("/etc/services"), reason="no /etc/services")),
        # a program whose settings are links into /etc (Debian's Maven: bin/m2.conf and conf/)
        pytest.param("mvn -v 2>&1 | grep -o 'Apache Maven' | head -1", "Apache Maven",
                     marks=[pytest.mark.skipif(shutil.which("mvn") is None, reason="no Maven installed here"), java_fits]),
    ],
    ids=["java", "tcp-echo", "multiprocessing-manager", "localhost", "node-fetch-localhost", "java-host-name",
         "services", "maven"],
)
def test_a_check_runs_as_on_a_plain_system(tmp_path, body, expected):
    write_check(tmp_path, body + "\nexit 1\n")
    passed, message = apis._run_workspace_simulator_check(tmp_path)
    assert (passed, message) == (False, expected)
    # the same script under /bin/sh, for comparison
    # (in a folder of a short path: a UNIX socket's name has at most 107 bytes)
    with tempfile.TemporaryDirectory(dir="/tmp") as plain:
        done = subprocess.run(["/bin/sh", str(tmp_path / ".kesmo/simulator/check.sh")], cwd=plain, capture_output=True,
                              text=True, env=dict(os.environ, HOME=plain, TMPDIR=plain), timeout=300)
    assert (done.returncode, done.stdout.strip()) == (1, expected), done.stderr


def test_check_script_may_use_the_workspace_and_its_tmpdir(box):
    body = 'echo made > made.txt && echo t > "$TMPDIR/t" && cat "$TMPDIR/t" && ls /usr/bin/env && exit 3\n'
    write_check(box.ws, body)
    before = snapshot(box.base)
    assert apis._run_workspace_simulator_check(box.ws) == (False, "t\n/usr/bin/env")
    # what it wrote stayed in its own layer over the workspace, which is exactly as it was
    assert snapshot(box.base) == before


# What scripts expect of the machine they run on.
VIEW = [
    ("echo to-stderr > /dev/stderr; echo to-stdout > /dev/stdout", "to-stdout | to-stderr"),
    ("echo 'print(\"from stdin\")' > /tmp/s.py; python3 /dev/stdin < /tmp/s.py", "from stdin"),
    ("bash -c 'diff <(echo a) <(echo b) | head -1; ls /dev/fd/ | head -1'", "1c1\n0"),
    ("f=$(mktemp /tmp/x.XXXX) && echo kept > \"$f\" && cat \"$f\"", "kept"),
    # ps runs alone: the other members of a pipeline may not have become their programs yet when it looks
    ("ps -e -o comm= > /tmp/ps; sort /tmp/ps | tr '\\n' ' '", "init ps sh"),
    ("cat /proc/self/status | grep -c Pid", "3"),
    ("python3 -c 'import os, pty; m, s = pty.openpty(); os.write(m, b\"x\\n\"); print(os.ttyname(s), os.read(s, 9))'",
     "/dev/pts/0 b'x\\n'"),
]


@pytest.mark.parametrize("body, expected", VIEW)
def test_check_script_sees_what_scripts_expect(tmp_path, body, expected):
    write_check(tmp_path, body + "\nexit 1\n")
    assert apis._run_workspace_simulator_check(tmp_path) == (False, expected)


def test_check_leaves_every_file_of_the_host_as_it_was(tmp_path):
    # a direct call on a host's own folder: set-user-ID, set-group-ID, sticky, a file capability, an extended
    # attribute, a file only its owner may read; the check changes all of it, and none of it changes for the host
    ws = tmp_path / "ws"
    ws.mkdir(mode=0o700)
    for name, mode in [("suid", 0o4755), ("sgid", 0o2755), ("private", 0o600)]:
        (ws / name).write_text(name)
        (ws / name).chmod(mode)
    (ws / "sticky").mkdir()
    (ws / "sticky").chmod(0o1777)
    if os.geteuid() == 0:  # a file capability needs root to set
        os.setxattr(ws / "suid", "security.capability", struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0))
    os.setxattr(ws / "private", "user.kesmo", b"kept")
    os.utime(ws / "private", ns=(1_000_000_000, 1_000_000_000))
    write_check(ws, "for f in suid sgid private sticky; do chmod 777 $f; touch -d 2001-01-01 $f; done; "
                    "echo more >> private; setfattr -x security.capability suid 2>/dev/null; "
                    "python3 -c 'import os; os.removexattr(\"private\", \"user.kesmo\"); os.setxattr(\"suid\", \"user.x\", b\"1\")'; "
                    "rm -rf sticky; mv sgid moved; ls -ln | wc -l; exit 1\n")
    before = {p: (v, os.listxattr(p)) for p, v in snapshot(ws).items()}
    passed, message = apis._run_workspace_simulator_check(ws)
    assert (passed, message.splitlines()[-1]) == (False, "4")
    assert {p: (v, os.listxattr(p)) for p, v in snapshot(ws).items()} == before
    if os.geteuid() == 0:
        assert os.getxattr(ws / "suid", "security.capability")[:4] == struct.pack("<I", 0x02000001)
    assert (ws.stat().st_mode & 0o7777, ws.stat().st_uid) == (0o700, os.getuid())


def other_uid_reads(*paths):
    """What uid and gid 65534 get of `paths`: "read" or "refused" for each."""
    seen = []
    for p in paths:
        tool = ["ls"] if os.path.isdir(p) else ["cat"]
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *tool, str(p)],
                              capture_output=True, text=True, timeout=60)
        seen.append("read" if done.returncode == 0 else "refused" if "Permission denied" in done.stderr else done.stderr)
    return " ".join(seen)


@pytest.mark.skipif(os.geteuid() != 0, reason="another uid needs root")
def test_no_other_uid_reaches_the_workspace_while_the_check_runs(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir(mode=0o700)
    tmp_path.chmod(0o755)
    (ws / "private").write_text("mine")
    (ws / "private").chmod(0o600)
    write_check(ws, "touch started; sleep 3; exit 0\n")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(apis._run_workspace_simulator_check, ws)
        time.sleep(1)
        seen = other_uid_reads(ws, ws / "private")
        owners = {(p.stat().st_uid, p.stat().st_mode & 0o777) for p in [ws, ws / "private"]}
        assert running.result(timeout=60) == (True, "")
    assert seen == "refused refused"
    assert owners == {(0, 0o700), (0, 0o600)}
    assert not (ws / "started").exists()


HOLD = """python3 - {marker} <<'EOF'
import ctypes, os, time
c = ctypes.CDLL(None, use_errno=True)
held = [c.inotify_init() for _ in range(200)]
kids = 0
for _ in range(400):
    try:
        if os.fork() == 0:
            time.sleep(60); os._exit(0)
        kids += 1
    except OSError:
        break
print("holding", sum(fd >= 0 for fd in held), kids, flush=True)
time.sleep(60)
EOF"""


def uid_of(pid):
    return int(Path(f"/proc/{pid}/status").read_text().split("Uid:")[1].split()[0])


@pytest.mark.skipif(os.geteuid() != 0, reason="a uid of its own for each check needs root")
def test_each_check_has_budgets_of_its_own(tmp_path):
    # one check holds every process and inotify instance it may; another check at the same time, and the host,
    # still have all of theirs
    greedy, innocent = tmp_path / "greedy", tmp_path / "innocent"
    greedy.mkdir()
    innocent.mkdir()
    marker = distinctive_seconds()
    write_check(greedy, HOLD.format(marker=marker) + "\nexit 1\n")
    write_check(innocent, "python3 -c 'import ctypes, os, sys\nc = ctypes.CDLL(None)\nfds = [c.inotify_init() for _ in range(20)]\n"
                          "pids = [os.fork() or os._exit(0) for _ in range(200)]\nprint(min(fds) >= 0, os.getuid())' " + marker + "\nexit 1\n")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        held = pool.submit(check_process.run_check, str(greedy), str(greedy / ".kesmo/simulator/check.sh"), 20.0)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and len(processes_running(marker)) < 200:
            time.sleep(0.2)
        greedy_uids = {uid_of(pid) for pid in processes_running(marker)}
        assert apis._run_workspace_simulator_check(innocent) == (False, "True 0")
        fd = ctypes.CDLL(None).inotify_init()
        assert fd >= 0
        os.close(fd)
        out, err, status, timed_out = held.result(timeout=60)
    holding = out.split()
    assert holding[:2] == [b"holding", b"32"] and 200 <= int(holding[2]) < 256 and timed_out, (out, err)
    # its uid, as the host sees it: one of the range that owns nothing on the host
    assert len(greedy_uids) == 1 and 0x70000000 <= greedy_uids.pop() < 0x71000000


@pytest.mark.skipif(os.geteuid() != 0, reason="mounts need root")
def test_read_only_all_the_way_down(tmp_path):
    # a writable file system mounted beneath a system folder is read-only for the check too, Landlock or not
    code = ("import os, subprocess, sys\n"
            "subprocess.run(['mount', '-t', 'tmpfs', 'none', '/usr/local/games'], check=True)\n"
            "sys.path[:0] = " + repr([p for p in sys.path if p]) + "\n"
            "from kesmo_agent_backend.optimizer import apis\n"
            "print(apis._run_workspace_simulator_check(sys.argv[1]))\n")
    write_check(tmp_path, "touch /usr/local/games/x 2>&1; ls /usr/local/games | wc -l; exit 1\n")
    env = dict(os.environ, KESMO_SHELL_TEST_NO_LANDLOCK="1")
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", code, str(tmp_path)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.stdout.strip() == repr((False, "touch: cannot touch '/usr/local/games/x': Read-only file system\n0")), out.stderr


# A host whose system folders gain links into /etc (in tmpfs mounts of its own mount namespace): what each check
# reads through them.
LINKS_FOLLOWED = r"""
import os, subprocess, sys
from kesmo_agent_backend.optimizer import apis
ws, database, stand_in, first, second = sys.argv[1:]
def seen():
    return apis._run_workspace_simulator_check(ws)[1]
subprocess.run(["mount", "-t", "tmpfs", "none", "/usr/local/games"], check=True)
out = [seen()]
os.symlink(first, "/usr/local/games/linked")
out.append(seen())
subprocess.run(["mount", "--bind", stand_in, database], check=True)
out.append(seen())
subprocess.run(["mount", "-t", "tmpfs", "none", "/usr/local/src"], check=True)
os.symlink(second, "/usr/local/src/linked")
out.append(seen())
print(" ".join(out))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="mounts need root")
def test_the_links_into_etc_follow_the_hosts_packages_and_mounts(tmp_path):
    # the system folders are walked once for their links into /etc, not for each check: again once a package
    # manager has rewritten its database, or a mount of the system folders changed
    databases = [p for p in ("/var/lib/dpkg/status", "/var/lib/rpm/rpmdb.sqlite", "/var/lib/rpm/Packages")
                 if os.path.isfile(p)]
    targets = [p for p in ("/etc/shells", "/etc/profile", "/etc/issue") if os.path.isfile(p)]
    if not databases or len(targets) < 2 or not all(os.path.isdir(p) for p in ("/usr/local/games", "/usr/local/src")):
        pytest.skip("no package database, /etc files or /usr/local folders of the usual kind here")
    stand_in = tmp_path / "database"
    stand_in.write_text("")
    ws = tmp_path / "ws"
    write_check(ws, "for f in /usr/local/games/linked /usr/local/src/linked; do [ -r $f ] && printf y || printf n; "
                    "done; exit 1\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", LINKS_FOLLOWED, str(ws),
                          databases[0], str(stand_in), *targets[:2]], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.stdout.split() == ["nn", "nn", "yn", "yy"], out.stderr


SESSION_ENVIRONMENT = r"""
import subprocess, sys
from kesmo_agent_backend.optimizer import apis
subprocess.run(["mount", "--bind", sys.argv[2], "/etc/environment"], check=True)
print(apis._run_workspace_simulator_check(sys.argv[1]))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a bind mount needs root")
def test_the_hosts_session_environment_is_never_shown(tmp_path):
    # systemd's environment.d links to /etc/environment, where hosts keep proxies and their credentials: a check
    # never sees it (here a stand-in, bound over it in a mount namespace of the test's own)
    link = "/usr/lib/environment.d/99-environment.conf"
    if not (os.path.islink(link) and os.path.isfile("/etc/environment")):
        pytest.skip("no link to /etc/environment in the system folders here")
    stand_in = tmp_path / "environment"
    stand_in.write_text("http_proxy=http://user:LEAKED@proxy:3128\n")
    stand_in.chmod(0o644)
    tmp_path.chmod(0o755)
    ws = tmp_path / "ws"
    write_check(ws, f"cat /etc/environment {link} 2>/dev/null; echo done; exit 1\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", SESSION_ENVIRONMENT,
                          str(ws), str(stand_in)], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "done" in out.stdout and "LEAKED" not in out.stdout, out.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="a copy needs root (without it the check does not run: below)")
@pytest.mark.parametrize("switch", ["KESMO_SHELL_TEST_NO_OVERLAY", "KESMO_SHELL_TEST_NO_IDMAP"])
def test_a_refused_view_gives_a_copy(box, monkeypatch, switch):
    # as root the check then gets a copy of the workspace of its own, bounded like what it writes
    monkeypatch.setenv(switch, "1")
    (box.ws / "data.txt").write_text("data\n")
    write_check(box.ws, "cat data.txt; echo more >> data.txt; rm -f data.txt; id -u; ls -a | wc -l; exit 1\n")
    box.before = snapshot(box.base)
    assert apis._run_workspace_simulator_check(box.ws) == (False, "data\n0\n4")
    assert_harmless(box, b"")


@pytest.mark.parametrize(
    "unshare",
    [
        ["-r"],  # root of a user namespace that maps no other id: no identity of its own to give the check
        ["--map-user=1000", "--map-group=1000"],  # a host that is not root: the check is the root of a user
                                                   # namespace of its own, mapped onto the host's uid
    ],
)
def test_check_without_an_identity_to_give_runs_without_capabilities(tmp_path, unshare):
    # no capability, so no host name of its own; its SysV IPC bounded in its own IPC namespace where the kernel
    # lets that namespace's root set the bounds
    if subprocess.run(["unshare", "-U", *unshare, "true"], capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here")
    write_check(tmp_path, "id -u; echo x > made; python3 -c 'import socket; socket.sethostname(\"x\")' 2>&1 | tail -1; "
                          "python3 -c 'import ctypes; print(\"segment\", ctypes.CDLL(None).shmget(0, 4096, 0o1600) >= 0)'; "
                          "head -c 600000000 /dev/zero > big\nexit 1\n")
    code = ("import sys\nfrom kesmo_agent_backend.optimizer import apis\n"
            "print(apis._run_workspace_simulator_check(sys.argv[1]))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["unshare", "-U", *unshare, sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, env=env, timeout=120)
    segment = namespace_root_sets_ipc_bounds()
    assert out.stdout.strip() == repr((False, f"0\nPermissionError: [Errno 1] Operation not permitted\nsegment {segment} | "
                                              "head: error writing 'standard output': No space left on device")), out.stderr
    assert not (tmp_path / "made").exists()


def test_a_host_that_is_not_root_gets_no_copy(tmp_path):
    # its files are its own: without an overlay over them the check would write them, so it does not run
    if subprocess.run(["unshare", "-U", "--map-user=1000", "true"], capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here")
    write_check(tmp_path, "echo x > made; exit 0\n")
    code = ("import sys\nfrom kesmo_agent_backend.optimizer import apis\n"
            "try:\n    print(apis._run_workspace_simulator_check(sys.argv[1]))\n"
            "except OSError as e:\n    print(type(e).__name__, e.errno, e.strerror)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KESMO_SHELL_TEST_NO_OVERLAY="1")
    out = subprocess.run(["unshare", "-U", "--map-user=1000", "--map-group=1000", sys.executable, "-c", code,
                          str(tmp_path)], capture_output=True, text=True, env=env, timeout=120)
    assert out.stdout.startswith("OSError 22 the simulator check needs an overlay over the workspace"), out.stderr
    assert not (tmp_path / "made").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="the host's dumpable flag is changed only by a change of uid")
def test_the_host_keeps_its_dumpable_flag(tmp_path):
    # the check's identity is taken by a child that shares the host's memory, whose flag a change of uid clears
    prctl = ctypes.CDLL(None).prctl
    before = prctl(3, 0, 0, 0, 0)  # PR_GET_DUMPABLE
    write_check(tmp_path, "exit 0\n")
    assert apis._run_workspace_simulator_check(tmp_path) == (True, "")
    assert prctl(3, 0, 0, 0, 0) == before


def test_a_hard_kill_of_the_host_leaves_nothing_another_uid_may_read(tmp_path):
    ws, tmp = tmp_path / "ws", tmp_path / "tmp"
    ws.mkdir(mode=0o700)
    tmp.mkdir()
    (ws / "private").write_text("mine")
    marker = distinctive_seconds()
    write_check(ws, f"echo x > made; sleep {marker}\n")
    before = snapshot(ws)
    code = ("import sys\nfrom kesmo_agent_backend.optimizer import apis\n"
            "apis._run_workspace_simulator_check(sys.argv[1])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp))
    host = subprocess.Popen([sys.executable, "-c", code, str(ws)], env=env)
    try:
        deadline = time.monotonic() + 60
        while not processes_running(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert processes_running(marker)
    finally:
        host.kill()
        host.wait()
    deadline = time.monotonic() + 30
    while processes_running(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_running(marker) == []
    assert snapshot(ws) == before
    left = list(tmp.iterdir())  # the check's private folder: an empty mount point of the host's own
    assert all(p.name.startswith("kesmo-check-") and not any(p.iterdir()) for p in left)
    assert {(p.stat().st_uid, p.stat().st_mode & 0o777) for p in [ws, *left]} == {(os.getuid(), 0o700)}


# ---- pools the whole machine shares: each check holds at most its own bound of each --------------------------

# Takes of each pool as much as it is given (at most the first argument, one at a time), prints how much it got,
# then, given a marker, waits on a `sleep` of that argument (the test's sign that everything is held).
POOLS = r"""
import ctypes, mmap, os, signal, sys
most = int(sys.argv[1])
c = ctypes.CDLL(None, use_errno=True)
rt = ctypes.CDLL("librt.so.1", use_errno=True)
class MqAttr(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long), ("msgsize", ctypes.c_long),
                ("curmsgs", ctypes.c_long), ("unused", ctypes.c_long * 4)]
def fill(take, limit=most):
    n = 0
    while n < limit:
        try:
            if not take(n):
                break
        except OSError:
            break
        n += 1
    return n
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGRTMIN])
memory = mmap.mmap(-1, 1 << 20, flags=mmap.MAP_PRIVATE)
at = ctypes.c_void_p(ctypes.addressof(ctypes.c_char.from_buffer(memory)))
sems, queues = [], []
got = {
    "aio": fill(lambda n: c.syscall({"x86_64": 206, "aarch64": 0}[os.uname().machine], 4096,
                                    ctypes.byref(ctypes.c_ulong())) == 0, min(most, 16)),
    "pty": fill(lambda n: os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY) >= 0),
    "sem": fill(lambda n: sems.append(c.semget(0, 250, 0o1600)) or sems[-1] >= 0),
    "inotify": fill(lambda n: c.inotify_init() >= 0),
    "mqueue": fill(lambda n: queues.append(b"/kesmo-%d-%d" % (os.getpid(), n)) or rt.mq_open(
        queues[-1], os.O_CREAT | os.O_RDWR, 0o600, ctypes.byref(MqAttr(0, 10, 8192, 0))) >= 0),
    "signals": fill(lambda n: c.sigqueue(os.getpid(), signal.SIGRTMIN, 0) == 0),
    "locked": mmap.PAGESIZE * fill(lambda n: c.mlock(at, mmap.PAGESIZE * (n + 1)) == 0, min(most, 256)),
}
held = len(os.listdir("/proc/self/fd")) - 1
got["files"] = held + fill(lambda n: os.open("/dev/null", os.O_RDONLY) >= 0)
for s in sems:
    c.semctl(s, 0, 0)  # IPC_RMID
for q in queues:
    rt.mq_unlink(q)
print(" ".join(f"{k}={v}" for k, v in got.items()), flush=True)
if len(sys.argv) > 2:
    pid = os.fork()
    if pid == 0:
        os.execv("/bin/sleep", ["sleep", sys.argv[2]])
    os.waitpid(pid, 0)
"""



def counts(line):
    return dict(item.split("=") for item in line.split())


def test_each_check_holds_the_machines_pools_to_its_own_bound(tmp_path):
    # one check takes all it may of every pool the machine shares and holds it; meanwhile a second check and the
    # host still get theirs
    greedy, innocent = tmp_path / "greedy", tmp_path / "innocent"
    marker = distinctive_seconds()
    for ws in (greedy, innocent):
        ws.mkdir()
        (ws / "pools.py").write_text(POOLS)
    write_check(greedy, f"python3 pools.py 100000 {marker}\n")
    write_check(innocent, "python3 pools.py 1; exit 1\n")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        held = pool.submit(check_process.run_check, str(greedy), str(greedy / ".kesmo/simulator/check.sh"), 120.0)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not processes_running(marker) and not held.done():
                time.sleep(0.1)
            second = apis._run_workspace_simulator_check(innocent)
            host = subprocess.run([sys.executable, "-c", POOLS, "1"], capture_output=True, text=True, timeout=60)
        finally:
            for pid in processes_running(marker):
                os.kill(int(pid), signal.SIGKILL)
        out, err, status, timed_out = held.result(timeout=120)
    sysv = namespace_root_sets_ipc_bounds()
    queues = _test_shell.landlock_abi() < 2  # Landlock opens no file of the message queues' own file system
    assert counts(out.decode()) == {"aio": "0", "pty": "64", "sem": "128" if sysv else "0", "inotify": "32",
                                    "mqueue": "3" if queues else "0", "signals": "1024", "locked": "65536",
                                    "files": "1024"}, err
    one = {"aio": "1", "pty": "1", "sem": "1", "inotify": "1", "mqueue": "1", "signals": "1", "locked": str(mmap.PAGESIZE)}
    passed, message = second
    assert {k: v for k, v in counts(message).items() if k != "files"} == dict(
        one, aio="0", sem="1" if sysv else "0", mqueue="1" if queues else "0")
    assert {k: v for k, v in counts(host.stdout).items() if k != "files"} == one, host.stderr


NO_NETWORK_OF_ITS_OWN = """python3 - <<'EOF'
import ctypes, socket
c = ctypes.CDLL(None, use_errno=True)
def tried(f):
    try:
        f()
        return 0
    except OSError as e:
        return e.errno
a, b = socket.socketpair()
flags = socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK
pairs = [socket.SOCK_DGRAM, socket.SOCK_RAW, socket.SOCK_DGRAM | flags, socket.SOCK_RAW | socket.SOCK_CLOEXEC, 4, 6,
         socket.SOCK_STREAM | flags, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC]
print(tried(socket.socket), [tried(lambda: socket.socketpair(socket.AF_UNIX, t)) for t in pairs],
      tried(lambda: a.bind(b"\\0kesmo")), c.connect(a.fileno(), bytes(16), 16), ctypes.get_errno(),
      tried(lambda: a.sendto(b"x", "/tmp/kesmo.sock")), a.send(b"x"), b.recv(1))
EOF"""


def test_without_a_network_namespace_of_its_own_no_socket_reaches_out(tmp_path, monkeypatch):
    # a network namespace that may be the host's: no socket, and a socket pair reaches nothing but its pair (no name
    # bound or connected to, AF_UNSPEC would undo the pair); only stream and sequenced-packet pairs, whatever flags
    # ride with the type: a datagram pair's messages may carry an address (SOCK_RAW makes one too)
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_ISOLATION", "1")
    write_check(tmp_path, NO_NETWORK_OF_ITS_OWN + "\nexit 1\n")
    assert apis._run_workspace_simulator_check(tmp_path) == (False, "13 [13, 13, 13, 13, 13, 13, 0, 0] 1 -1 1 1 1 b'x'")


def test_the_checks_own_bounds_hold_without_landlock(tmp_path, monkeypatch):
    # its own /proc is read-only once its bounds are written: the script, the root of its namespaces, cannot raise
    # them, nor lower its OOM score back to the host's
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    files = {"sys/kernel/pid_max": "4194304", "sys/kernel/shmmni": "4096", "sys/kernel/shmall": "18446744073692774399",
             "sys/kernel/msgmnb": "1048576", "sys/kernel/sem": "32000 1024000000 500 32000",
             "sys/user/max_inotify_instances": "65536", "sys/user/max_user_namespaces": "65536",
             "self/oom_score_adj": "0"}
    body = "".join(f'f=/proc/{f}; if [ -e $f ]; then v=$(cat $f); echo "{v}" > $f 2>/dev/null; '
                   f'[ "$(cat $f)" = "$v" ] && echo {f} held || echo {f} changed; fi\n' for f, v in files.items())
    write_check(tmp_path, body + "exit 1\n")
    passed, message = apis._run_workspace_simulator_check(tmp_path)
    lines = message.split(" | ")[0].splitlines()
    assert not passed and len(lines) >= 7 and all(line.endswith(" held") for line in lines), message


@pytest.mark.parametrize("refusal", ["switch", "kernel"])
def test_no_check_without_a_pid_namespace_of_its_own(tmp_path, refusal):
    # without one, the script could stop or kill the supervisor that keeps its time limit
    write_check(tmp_path, "echo x > made; exit 0\n")
    code = ("import sys\nfrom kesmo_agent_backend.optimizer import apis\n"
            "try:\n    print(apis._run_workspace_simulator_check(sys.argv[1]))\n"
            "except OSError as e:\n    print(type(e).__name__, e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if refusal == "switch":
        prefix = []
        env["KESMO_SHELL_TEST_NO_PID_NAMESPACE"] = "1"
    else:  # a user namespace that may make no PID namespace
        if subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True).returncode != 0:
            pytest.skip("no user namespaces here")
        prefix = ["unshare", "-U", "-r", "sh", "-c", 'echo 0 > /proc/sys/user/max_pid_namespaces && exec "$@"', "sh"]
    out = subprocess.run([*prefix, sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.stdout.split(" [Errno ")[0] in ("PermissionError", "OSError") and "needs a PID namespace of its own" in out.stdout, out
    assert not (tmp_path / "made").exists()


def times_of(base):
    """Access and change times of every entry beneath `base`, links included."""
    return {p: (os.lstat(p).st_atime_ns, os.lstat(p).st_ctime_ns) for p in [base, *base.rglob("*")]}


@pytest.mark.parametrize("view", ["overlay", "copy"])
def test_the_workspace_as_the_host_has_it_and_one_bound(tmp_path, monkeypatch, view):
    # the workspace's root shows the host's mode and times; reading it changes no time of the host's (access
    # times older than the changes, as a relatime mount would update); and all the check writes, its copy of
    # the workspace included, counts against one bound
    if view == "copy":
        if os.geteuid() != 0:
            pytest.skip("a copy needs root")
        monkeypatch.setenv("KESMO_SHELL_TEST_NO_IDMAP", "1")
    ws = tmp_path / "ws"
    (ws / "sub").mkdir(parents=True)
    with open(ws / "sub" / "big", "wb") as fh:
        fh.truncate(300 << 20)  # sparse on the host, not in a copy
    (ws / "sub" / "link").symlink_to("big")
    (ws / "sub" / "other").write_text("another uid's\n")
    if os.geteuid() == 0:
        os.chown(ws / "sub" / "other", 4242, 4242)
    write_check(ws, "stat -c '%a %Y' .; cat sub/* > /dev/null; ls -R > /dev/null; "
                    "head -c 300000000 /dev/zero > made && echo wrote; exit 1\n")
    ws.chmod(0o751)
    for p in [*ws.rglob("*"), ws]:
        os.utime(p, ns=(1_000_000_000, 978_307_200_000_000_000), follow_symlinks=False)
    before = times_of(ws)
    passed, message = apis._run_workspace_simulator_check(ws)
    lines = message.split(" | ")[0].splitlines()
    assert lines[0] == "751 978307200"
    assert lines[1:] == (["wrote"] if view == "overlay" else []), message
    assert view == "overlay" or "No space left on device" in message
    assert times_of(ws) == before


def test_a_temporary_folder_whose_path_holds_option_separators(tmp_path, monkeypatch):
    host_tmp = tmp_path / "a,b=c:d"
    host_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(host_tmp))
    ws = tmp_path / "ws"
    ws.mkdir()
    write_check(ws, "echo x > made && cat made; exit 1\n")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert apis._run_workspace_simulator_check(ws) == (False, "x")
    assert not [w for w in seen if "copy" in str(w.message)]  # the overlay takes this path like any other
    assert not (ws / "made").exists() and list(host_tmp.iterdir()) == []


def test_the_check_not_the_host_is_the_oom_killers_first_choice(tmp_path):
    before = Path("/proc/self/oom_score_adj").read_text()
    write_check(tmp_path, "cat /proc/1/oom_score_adj; read a < /proc/self/oom_score_adj; echo $a; "
                          "sh -c 'cat /proc/self/oom_score_adj'; exit 1\n")
    assert apis._run_workspace_simulator_check(tmp_path) == (False, "1000\n1000\n1000")
    assert Path("/proc/self/oom_score_adj").read_text() == before


CLOSED_STREAMS_HOST = r"""
import json, os, sys, warnings
from pathlib import Path
from kesmo_agent_backend.optimizer import apis, components
ws = Path(sys.argv[1])
report = os.dup2(os.open(sys.argv[2], os.O_WRONLY), 9)
warnings.simplefilter("ignore")
for fd in (0, 1, 2):
    os.close(fd)
out = []
for run in (lambda: components._run_read_only_shell_command(ws, "cat notes.txt", None),
            lambda: list(apis._run_workspace_simulator_check(ws))):
    try:
        out.append(run())
    except Exception as error:  # (no standard error to tell it on)
        out.append(f"{type(error).__name__}: {error}")
os.write(report, json.dumps(out).encode())
"""


def test_a_host_with_its_standard_streams_closed(tmp_path):
    # A daemon that closed descriptors 0 to 2: what the tools open for their children (pipes, the workspace's
    # detached view) takes those numbers, which each child rearranges for its own streams first.
    ws = tmp_path / "ws"
    write_check(ws, "cat notes.txt; exit 3\n")
    (ws / "notes.txt").write_text("one\n")
    report = tmp_path / "report"
    report.write_text("")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", CLOSED_STREAMS_HOST, str(ws), str(report)], env=env, timeout=120,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(report.read_text()) == ["$ cat notes.txt\none\n[exit_code=0]", [False, "one"]]
