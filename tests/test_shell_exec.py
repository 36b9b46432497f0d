"""Running read-only shell commands: the reply format, the caps, the time-out and the executor."""

import asyncio
import ctypes.util
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest

from kesmo_agent_backend.optimizer import components as c
from support.procs import default_signals, processes_running


@pytest.fixture
def ws(tmp_path):
    r = (tmp_path / "ws").resolve()
    (r / "src").mkdir(parents=True)
    (r / "notes.txt").write_text("one\ntwo\n")
    return r


def run(root, command, timeout_ms=None):
    return c._run_read_only_shell_command(root, command, timeout_ms)


@pytest.mark.parametrize(
    "command, reply",
    [
        ("printf ''", "$ printf ''\n[exit_code=0]"),
        ("echo", "$ echo\n\n[exit_code=0]"),
        ("cat notes.txt", "$ cat notes.txt\none\ntwo\n[exit_code=0]"),
        ("  echo  hi  ", "$   echo  hi  \nhi\n[exit_code=0]"),
        ("echo a\necho b", "$ echo a echo b\na echo b\n[exit_code=0]"),
        ("cat missing", "$ cat missing\ncat: missing: No such file or directory\n[exit_code=1]"),
        ("printf '  x  \\n\\n'", "$ printf '  x  \\n\\n'\n  x\n[exit_code=0]"),
        ("cat", "$ cat\n[exit_code=0]"),  # standard input is /dev/null
        ("cd src && pwd && cd .. ", "Rejected shell command: unsafe token '..'."),
        (" for f in notes.txt; do wc -l $f; done ", "$ for f in notes.txt; do wc -l $f; done\n2 notes.txt\n[exit_code=0]"),
        ("for f in a b; do echo $f; done", "$ for f in a b; do echo $f; done\na\nb\n[exit_code=0]"),
        ("cat notes.txt | sort -r | head -n 1", "$ cat notes.txt | sort -r | head -n 1\ntwo\n[exit_code=0]"),
        ("ls src && cat missing && echo never", "$ ls src && cat missing && echo never\ncat: missing: No such file or "
         "directory\n[exit_code=1]"),
        ("", "Rejected shell command: empty command."),
        ("   ", "Rejected shell command: empty command."),
        ("for\tf in a; do cat $f; done", "Rejected shell command: 'for' is not allowed."),
        ("for", "Rejected shell command: 'for' is not allowed."),
    ],
)
def test_reply(ws, command, reply):
    assert run(ws, command) == reply


def test_cd_chain_and_pwd(ws):
    assert run(ws, "cd src && pwd") == f"$ cd src && pwd\n{ws / 'src'}\n[exit_code=0]"


@pytest.mark.parametrize(
    "command",
    [
        "for d in a missing b; do cd $d; done",  # b is found from a: the failed cd left the loop in a
        "for d in missing a b; do cd $d; done",
        "for d in a b missing; do cd $d; done",
        "for d in a/f a b; do cd $d; done",  # a file
        "for d in x y; do cd missing; done",
        "for d in a c; do cd $d; done",  # c lies beside a, not inside it
    ],
)
def test_loop_cd_moves_like_the_shell(ws, command):
    (ws / "a" / "b").mkdir(parents=True)
    (ws / "a" / "f").write_text("")
    (ws / "c").mkdir()
    sh = subprocess.run(["/bin/sh", "-c", command], cwd=ws, capture_output=True, text=True)
    lines = run(ws, command).split("\n")
    assert lines[0] == f"$ {command}" and lines[-1] == f"[exit_code={sh.returncode}]"
    # The runner names the folder it tried (the shell names the word): compare the last parts.
    failed = [os.path.basename(line.rpartition("can't cd to ")[2]) for line in lines[1:-1]]
    assert failed == [os.path.basename(line.rpartition("can't cd to ")[2]) for line in sh.stderr.splitlines()]
    assert all("can't cd to" in line for line in lines[1:-1])


def test_glob_expanded_like_the_shell(ws):
    (ws / "src" / "b.py").write_text("")
    (ws / "src" / "a.py").write_text("")
    (ws / "src" / ".hidden.py").write_text("")
    assert run(ws, "ls src/*.py") == "$ ls src/*.py\nsrc/a.py\nsrc/b.py\n[exit_code=0]"
    assert run(ws, "echo 'src/*.py' src/*.none") == "$ echo 'src/*.py' src/*.none\nsrc/*.py src/*.none\n[exit_code=0]"
    assert run(ws, "cd src && echo [ab].py") == "$ cd src && echo [ab].py\na.py b.py\n[exit_code=0]"
    (ws / "lib").mkdir()
    # A name after a pattern is kept only where it exists, as the shell does; no match leaves the word.
    assert run(ws, "echo */a.py */none") == "$ echo */a.py */none\nsrc/a.py */none\n[exit_code=0]"


def test_undecodable_output_and_line_endings(ws):
    (ws / "bad").write_bytes(b"ok\xff\xfe\r\nnext\rlast\n")
    assert run(ws, "cat bad") == "$ cat bad\nok\ufffd\ufffd\nnext\nlast\n[exit_code=0]"


def test_output_cap(ws):
    def with_body(text):
        (ws / "f").write_text(text)
        return run(ws, "cat f")

    head = "$ cat f\n"
    tail = "\n[exit_code=0]"
    body = "é" * (8000 - len(head) - len(tail))
    assert with_body(body + "\n") == head + body + tail
    cut = with_body(body + "x\n")
    assert cut == (head + body + "x" + tail)[:8000] + "\n... [truncated 1 chars]"
    assert c._truncate_shell_output("a" * 8000) == "a" * 8000
    assert c._truncate_shell_output("a" * 8001) == "a" * 8000 + "\n... [truncated 1 chars]"


def test_output_past_the_byte_cap_is_counted_not_kept(ws):
    n = 3 * 1024 * 1024
    (ws / "f").write_text("a" * n)
    reply = run(ws, "cat f")
    total = len("$ cat f\n") + n + len("\n[exit_code=0]")
    assert reply == "$ cat f\n" + "a" * (8000 - 8) + f"\n... [truncated {total - 8000} chars]"


def test_cap_read_at_call_time(ws, monkeypatch):
    monkeypatch.setattr(c, "_MAX_SHELL_OUTPUT_CHARS", 10)
    assert c._truncate_shell_output("abcdefghijkl") == "abcdefghij\n... [truncated 2 chars]"
    assert run(ws, "echo hi") == "$ echo hi\n\n... [truncated 16 chars]"


@pytest.mark.parametrize("form", ["cat {f}", "cat {f} | cat | wc -l", "echo {f} | xargs cat"])
def test_time_out_kills_the_whole_group(ws, form):
    name = f"follow-{uuid.uuid4().hex}"
    os.mkfifo(ws / name)  # reading it waits for a writer that never comes
    command = form.format(f=name)
    start = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as info:
        run(ws, command, 300)
    assert time.monotonic() - start < 5
    assert info.value.timeout == 0.3
    time.sleep(0.1)
    assert processes_running(name) == []


def test_time_out_ends_the_request(ws):
    os.mkfifo(ws / "fifo")
    executor = c._shell_executor_factory(ws)
    request = SimpleNamespace(data=SimpleNamespace(action=SimpleNamespace(commands=["echo a", "cat fifo"],
                                                                          timeout_ms=200)))
    with pytest.raises(subprocess.TimeoutExpired):
        executor(request)


def test_executors_keep_their_own_root(ws, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    first, second = c._shell_executor_factory(ws), c._shell_executor_factory(other)
    request = SimpleNamespace(data=SimpleNamespace(action=SimpleNamespace(commands=["pwd"], timeout_ms=None)))
    assert (first(request), second(request)) == (f"$ pwd\n{ws}\n[exit_code=0]", f"$ pwd\n{other}\n[exit_code=0]")
    assert not hasattr(c, "_executor")


def test_executor(ws):
    from agents.tool import ShellActionRequest, ShellCallData, ShellCommandRequest

    executor = c._shell_executor_factory(ws)
    action = ShellActionRequest(commands=["rm notes.txt", "wc -l notes.txt"], timeout_ms=None)
    request = ShellCommandRequest(ctx_wrapper=None, data=ShellCallData(call_id="c1", action=action))
    assert executor(request) == (
        "Rejected shell command: 'rm' is not allowed.\n\n$ wc -l notes.txt\n2 notes.txt\n[exit_code=0]"
    )
    action.commands = []
    assert executor(request) == ""
    action.commands = ["ls", 5]
    with pytest.raises(TypeError):
        executor(request)
    action.commands = ["cat 'open"]
    with pytest.raises(ValueError):
        executor(request)


def test_spawn_failure_raises(ws):
    gone = ws / "gone"
    with pytest.raises(FileNotFoundError):
        run(gone, "ls")


def test_environment_is_minimal(ws, monkeypatch):
    monkeypatch.setenv("KESMO_CANARY_ENV", "ENV-CANARY-5678")
    (ws / "show").write_text("")
    # The only way to print the environment from here would be its file; the child's own is minimal.
    assert run(ws, "cat /proc/self/environ") == "Rejected shell command: path '/proc/self/environ' escapes the workspace."
    assert "ENV-CANARY" not in run(ws, "ls | xargs --show-limits echo")


def _when_running(name, act):
    """Calls `act` from a thread as soon as a process of the command (`name` among its words) runs."""
    def watch():
        deadline = time.monotonic() + 60
        while not processes_running(name) and time.monotonic() < deadline:
            time.sleep(0.02)
        act()

    threading.Thread(target=watch, daemon=True).start()


@pytest.mark.parametrize("stop", ["raising handler", "asyncio.run's handler", "asyncio.run's handler, tool task"])
def test_a_hosts_stop_kills_the_command_at_once(ws, stop):
    # A handler that raises stops the wait as a signal does. asyncio.run's own handler only cancels its task:
    # the executor must see that request while the loop is blocked. A task in between that awaits through
    # asyncio.wait (as the agents SDK runs its tools) passes the request on only when the loop runs again, so
    # the task that made the tool counts too.
    name = f"follow-{uuid.uuid4().hex}"
    os.mkfifo(ws / name)
    request = SimpleNamespace(data=SimpleNamespace(action=SimpleNamespace(commands=[f"cat {name}"],
                                                                          timeout_ms=60_000)))

    async def host():
        executor = c._shell_executor_factory(ws)
        if stop.endswith("tool task"):
            await asyncio.wait([asyncio.create_task(_call(executor, request))])
        else:
            executor(request)

    def raising(*_):
        raise KeyboardInterrupt

    # asyncio.run sets its own handler only in place of the default one
    previous = signal.signal(signal.SIGINT, raising if stop == "raising handler" else signal.default_int_handler)
    try:
        _when_running(name, lambda: os.kill(os.getpid(), signal.SIGINT))
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt) as info:
            asyncio.run(host())
        assert time.monotonic() - start < 10  # not the command's 60 s
    finally:
        signal.signal(signal.SIGINT, previous)
    if stop != "raising handler":  # the executor ended the command with the task's cancellation
        assert isinstance(info.value.__context__, asyncio.CancelledError)
    assert processes_running(name) == []


async def _call(executor, request):
    return executor(request)


def test_a_host_on_asyncio_run_stops_the_agents_command_on_ctrl_c(tmp_path):
    # The README's host, the real SDK calling the executor: Ctrl-C during a 60 s command.
    mark = uuid.uuid4().hex
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    env.update(PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp))
    child = subprocess.Popen([sys.executable, str(Path(__file__).parent / "support" / "host_driver.py"), mark],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_signals)
    try:
        assert child.stderr.readline() == "waiting\n"
        deadline = time.monotonic() + 60
        while not processes_running(f"{mark}.fifo") and time.monotonic() < deadline:
            time.sleep(0.02)
        # the command runs in its private folder (as root in a copy of the prepared view, where HOME is nowhere on
        # the host's disk)
        assert list(tmp.glob("kesmo-sh-*")) or os.geteuid() == 0
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
        took = time.monotonic() - started
    finally:
        child.kill()
    assert child.returncode == -signal.SIGINT, err  # asyncio.run's KeyboardInterrupt, after the cancellation
    assert took < 10, took
    assert processes_running(f"{mark}.fifo") == []
    assert list(tmp.iterdir()) == []  # the workspace and the command's private folder


@pytest.mark.parametrize(
    "command",
    [
        "printf 'a b\\nc \"d e\" f\\\\ g\\n' | xargs -n1 echo",
        "printf 'a b\\nc d\\ne\\n' | xargs -E c echo",
        "printf \"a b\\nc 'd\\ne\\n\" | xargs echo",
        "printf 'x y\\000z\\000' | xargs -0 echo",
        "printf ' a b \\n c\\n\\n' | xargs -I{} echo [{}]",
        "printf '%*s' 20000 '' | sed 's/ /a /g' | xargs echo | wc -w",
        "printf '%*s' 9000 '' | sed 's/ /src /g' | xargs ls | wc -l",
    ],
)
def test_xargs_reads_its_items_as_xargs_does(ws, command):
    # The items are checked and handed on in chunks; xargs must see exactly what it would have read itself.
    reply = run(ws, command)
    plain = subprocess.run(["/bin/sh", "-c", command], cwd=ws, capture_output=True, text=True)
    # What xargs says about an unmatched quote it never sees is left out.
    assert reply.split("\n", 1)[1].rsplit("\n", 1)[0] == plain.stdout.rstrip()


POLICY = """
import ctypes, ctypes.util, sys, warnings
from pathlib import Path
lib = ctypes.CDLL(ctypes.util.find_library("seccomp"))
lib.seccomp_init.restype = ctypes.c_void_p
ctx = ctypes.c_void_p(lib.seccomp_init(0x7FFF0000))  # allow all but:
assert lib.seccomp_rule_add(ctx, 0x00050000 | 1, lib.seccomp_syscall_resolve_name(sys.argv[2].encode()), 0) == 0
assert lib.seccomp_load(ctx) == 0
from kesmo_agent_backend.optimizer import components as c
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    for _ in range(2):
        print(c._run_read_only_shell_command(Path(sys.argv[1]), "cat notes.txt", None))
for w in seen:
    print(w.message)
"""


@pytest.mark.skipif(ctypes.util.find_library("seccomp") is None, reason="libseccomp is missing")
@pytest.mark.parametrize("call", ["pivot_root", "open_tree"])
def test_a_policy_against_a_call_of_the_view(ws, call):
    # a system whose policy (a container's filter) refuses a call the view needs: commands still run, and the host
    # hears once which call was refused where the command then runs without its view (open_tree is only the
    # prepared view's: each command then builds its own)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", POLICY, str(ws), call], capture_output=True, text=True, env=env,
                         check=True).stdout.splitlines()
    assert out[:8] == ["$ cat notes.txt", "one", "two", "[exit_code=0]"] * 2
    warned = out[8:]
    if call == "pivot_root":
        assert warned == ["the agents' shell runs without a mount namespace (the kernel refuses pivot_root: [Errno 1] "
                          "Operation not permitted): no view of its own, no read-only, noexec remount, and its private "
                          "folder is a plain folder of the host with no bound on what it holds"]
    else:
        assert warned == []


@pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace of the test's own needs root")
def test_no_mount_of_the_command_reaches_the_host(ws):
    # a host whose mounts propagate (systemd makes "/" shared) and whose temporary folder lies in the workspace:
    # the command's HOME is mounted on a copy of the workspace's mount, which must not carry it back to the host
    (ws / "tmp").mkdir()
    code = ("import os, sys\nfrom pathlib import Path\nfrom kesmo_agent_backend.optimizer import components as c\n"
            "print(c._run_read_only_shell_command(Path(sys.argv[1]), 'cat notes.txt', None))\n"
            "print(Path('/proc/self/mountinfo').read_text().count('kesmo'), os.listdir(sys.argv[1] + '/tmp'))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(ws / "tmp"))
    out = subprocess.run(["unshare", "--mount", "--propagation", "shared", sys.executable, "-c", code, str(ws)],
                         capture_output=True, text=True, env=env, check=True).stdout
    assert out == "$ cat notes.txt\none\ntwo\n[exit_code=0]\n0 []\n"
