"""Running read-only shell commands: the reply format, the caps, the time-out and the executor."""

import os
import subprocess
import time
import uuid
from types import SimpleNamespace

import pytest

from kesmo_agent_backend.optimizer import components as c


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


def processes_mentioning(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as fh:
                if text.encode() in fh.read():
                    found.append(pid)
        except OSError:
            pass
    return found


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
    assert processes_mentioning(name) == []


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


def test_interrupt_kills_the_command(ws):
    import signal
    import threading

    name = f"follow-{uuid.uuid4().hex}"
    os.mkfifo(ws / name)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run(ws, f"cat {name}", 5000)
    assert time.monotonic() - start < 3
    time.sleep(0.1)
    assert processes_mentioning(name) == []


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
