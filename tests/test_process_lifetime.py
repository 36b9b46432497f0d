"""The agents' tools on long-running hosts: whatever the host does with its children, threads and shutdown, a
command or check ends within its time-out and leaves nothing behind."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from support.procs import default_signals, distinctive_seconds, processes_running

HOST = Path(__file__).parent / "support" / "lifetime_host.py"
CHILD_START = Path(__file__).parent / "support" / "child_start.cpp"


def host(tmp_path, *args, prefix=(), env=None):
    """Starts a lifetime_host.py scenario with a TMPDIR of its own (tmp_path/tmp) and the workspace tmp_path/ws."""
    (tmp_path / "tmp").mkdir(exist_ok=True)
    (tmp_path / "ws").mkdir(exist_ok=True)
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KESMO_SHELL_TEST_")}
    environ.update(PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path / "tmp"), **(env or {}))
    return subprocess.Popen([*prefix, sys.executable, str(HOST), args[0], str(tmp_path / "ws"), *args[1:]],
                            env=environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_signals)


def own(*options, user=False):
    """The prefix that runs a host in namespaces of its own (`unshare` options), in a user namespace of its own too
    where asked or where the suite is not root; skips the test where this machine refuses them."""
    cmd = ["unshare", *(["-Ur"] if user or os.geteuid() != 0 else []), *options]
    if subprocess.run([*cmd, "true"], capture_output=True).returncode != 0:
        pytest.skip(f"{' '.join(cmd)} is refused here")
    return cmd


def gone(mark, seconds=20):
    """Whether every process with `mark` among its words has ended within `seconds`."""
    deadline = time.monotonic() + seconds
    while processes_running(mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    return processes_running(mark) == []


@pytest.mark.parametrize("mode", ["ignore", "reaper"])
def test_a_host_that_ignores_or_reaps_its_children(tmp_path, mode):
    # SIGCHLD ignored (the kernel reaps children itself) or waitpid(-1) on another thread: the runner's own
    # children are not the host's to take, so output and time-outs are as ever.
    mark = distinctive_seconds()
    child = host(tmp_path, "children", mark, mode)
    try:
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    got = json.loads(out)
    assert got["shell"] == "$ cat notes.txt | wc -l\n2\n[exit_code=0]"
    assert got["check"] == ["out\n", "err\n", 3, False]
    assert got["shell_timed_out"] == "TimeoutExpired" and got["check_timed_out"] is True
    assert gone(mark)


@pytest.mark.parametrize("tool", ["shell", "check"])
@pytest.mark.parametrize("how", ["daemon", "loop"])
def test_a_host_that_exits_while_a_tool_runs(tmp_path, tool, how):
    # The operations on a daemon thread, the main thread leaving; or on a loop of a daemon thread awaited through
    # run_coroutine_threadsafe, and Ctrl-C (the check then runs on a worker thread the interpreter joins: it runs
    # to its end, a few seconds).
    joined = tool == "check" and how == "loop"
    mark = distinctive_seconds(3 if joined else None) if tool == "check" else f"fifo-{uuid.uuid4().hex}"
    child = host(tmp_path, "exit", mark, tool, how)
    try:
        assert child.stderr.readline() == "running\n"
        if how == "loop":
            child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == (0 if how == "daemon" else -signal.SIGINT), err
    assert "terminate" not in err
    assert gone(mark)
    assert list((tmp_path / "tmp").iterdir()) == []  # the command's or check's private folder


@pytest.mark.parametrize("tool, env", [("check", {}), ("shell", {"KESMO_SHELL_TEST_NO_PID_NAMESPACE": "1"})])
def test_a_hard_kill_of_the_host_leaves_no_process(tmp_path, emulated, tool, env):
    # A root host without user namespaces: the check takes its uid itself, which clears its parent-death signal.
    # A shell command without a PID namespace: the members of its pipeline are no children of the supervisor.
    mark = distinctive_seconds() if tool == "check" else f"fifo-{uuid.uuid4().hex}"
    child = host(tmp_path, "hold", mark, tool, prefix=emulated("6.8", userns=False), env=env)
    try:
        assert child.stderr.readline() == "running\n"
        child.kill()
        child.wait(timeout=60)
    finally:
        child.kill()
    assert gone(mark)


SHELL_RAN = "$ cat notes.txt\none\n[exit_code=0]"


@pytest.mark.parametrize(
    "name, refused",
    [("max_mnt_namespaces", "a mount namespace"), ("max_pid_namespaces", "a PID namespace")],
)
def test_a_namespace_count_limit_reached_for_a_while(tmp_path, name, refused):
    # The host as root of a user namespace of its own, whose count limit it sets to 0 and then back: the first
    # command goes without that namespace and the first check does not run without it; the next ones have it.
    child = host(tmp_path, "tools", "-", name, prefix=own(user=True))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = json.loads(out)
    first, then = got["runs"]
    assert first[0] == then[0] == SHELL_RAN
    assert first[1].startswith(f"OSError: [Errno 28] the simulator check needs {refused} of its own, which the kernel "
                               "refused for now (clone; the next check tries again): ")
    assert then[1] == [False, "2"]  # in a PID namespace of its own, under its small init
    for_now = (f" runs without {refused} (the kernel refused clone for now: [Errno 28] No space left on device; tried "
               "again each time)")
    assert [w.split(" runs ")[0] for w in got["warnings"] if for_now in w] == ["the agents' shell"]


NO_MOUNTS_BENEATH = ("{tool} runs without the mounts beneath its read-only folders (the kernel refuses mount_setattr: "
                     "{error}): they are not shown")
COPY = ("the simulator check runs on a copy of the workspace (its writes bounded with the copy): the kernel refuses an "
        "idmapped mount of it ({error})")
EPERM, EINVAL = "[Errno 1] Operation not permitted", "[Errno 22] Invalid argument"


@pytest.mark.parametrize(
    "refused, shell, check, warned",
    [
        # the fallbacks of the kernel table, each with a warning that names the call
        ({"mount_setattr": "EPERM"}, SHELL_RAN, [False, "2"],
         [NO_MOUNTS_BENEATH.format(tool="the agents' shell", error=EPERM), COPY.format(error=EPERM),
          NO_MOUNTS_BENEATH.format(tool="the simulator check", error=EPERM)]),
        ({"mount_setattr": "EINVAL"}, SHELL_RAN, [False, "2"],
         [NO_MOUNTS_BENEATH.format(tool="the agents' shell", error=EINVAL), COPY.format(error=EINVAL),
          NO_MOUNTS_BENEATH.format(tool="the simulator check", error=EINVAL)]),
        ({"setns": "EPERM"}, SHELL_RAN, [False, "2"],
         [f"the agents' shell runs in IPC, UTS and network namespaces made for each command, not joined (the kernel "
          f"refuses setns: {EPERM})"]),
        # the shell without its view, as where the kernel has no mount namespace (warning naming the call); the
        # check not at all: an error that names the step and the call
        ({"pivot_root": "EPERM"}, SHELL_RAN,
         f"PermissionError: {EPERM} (setting up the check's view: pivot_root on {{tmp}}/kesmo-check-",
         [f"the agents' shell runs without a mount namespace (the kernel refuses pivot_root: {EPERM})"]),
        ({"mount": "EPERM"}, SHELL_RAN, f"PermissionError: {EPERM} (setting up the check's view: mount on /)",
         [f"the agents' shell runs without a mount namespace (the kernel refuses mount: {EPERM})"]),
    ],
)
def test_a_policy_that_refuses_a_call_the_tools_make(tmp_path, emulated, refused, shell, check, warned):
    child = host(tmp_path, "tools", "-", prefix=emulated("6.18", refuse=refused))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = json.loads(out)
    [[shell_got, check_got]] = got["runs"]
    assert shell_got == shell
    if isinstance(check, str):
        assert check_got.startswith(check.format(tmp=tmp_path / "tmp")), check_got
    else:
        assert check_got == check
    for warning in warned:
        assert any(w.startswith(warning) for w in got["warnings"]), (warning, got["warnings"])
    assert "/bin/sh" not in out


@pytest.mark.skipif(os.geteuid() != 0, reason="vm.memfd_noexec is the machine's root's to write, in any PID namespace "
                                             "(the root of a user namespace may not)")
def test_a_pid_namespace_that_refuses_executable_memory(tmp_path):
    # vm.memfd_noexec=2 (kept per PID namespace: set in the host's own) refuses the check's small init, which runs
    # from memory: the script is then its PID namespace's first process, and the host is told so.
    if not Path("/proc/sys/vm/memfd_noexec").exists():
        pytest.skip("this kernel has no vm.memfd_noexec (before 6.3)")
    policy = ["sh", "-c", 'echo 2 > /proc/sys/vm/memfd_noexec && exec "$@"', "sh"]
    child = host(tmp_path, "tools", "-", prefix=[*own("-pf", "--mount-proc"), *policy])
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = json.loads(out)
    assert got["runs"] == [[SHELL_RAN, [False, "1"]]]
    assert ("the simulator check runs as the first process of its PID namespace (the kernel refuses to run its small "
            "init from memory ([Errno 13] Permission denied)): the signals a script sends itself are dropped"
            in got["warnings"])


def test_the_tools_rules_follow_files_replaced_on_disk(tmp_path):
    # A package upgrade on a running host: a tool, then the loader, renamed into place (here: a new file bound
    # over each, in a mount namespace of the host's own), then the loader's name pointed to another file.
    child = host(tmp_path, "upgrade", "-", prefix=own("-m"))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    replies = json.loads(out)
    assert len(replies) >= 3
    assert replies == ["$ cat notes.txt | wc -l\n1\n[exit_code=0]"] * len(replies)


@pytest.mark.parametrize("tool", ["shell", "check"])
def test_a_policy_that_refuses_signals_through_process_descriptors(tmp_path, emulated, tool):
    # pidfd_send_signal refused (EPERM): the supervisor is signalled by its id, which stays the runner's until it
    # reaps it; the time-out holds and nothing of the command or check is left running
    mark = distinctive_seconds() if tool == "check" else f"fifo-{uuid.uuid4().hex}"
    child = host(tmp_path, "timeout", mark, tool, prefix=emulated("6.18", refuse={"pidfd_send_signal": "EPERM"}))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = json.loads(out)
    assert got["timed_out"] == ("TimeoutExpired" if tool == "shell" else True)
    assert got["left"] == [] and got["seconds"] < 5, got


def test_first_commands_from_threads_at_once(tmp_path):
    # Three threads' first commands in a fresh interpreter that has not imported asyncio: the first imports it
    # (slowly here, as from a busy disk), the two others come while it does. A module that another thread is
    # still importing is waited for, never read half made.
    (tmp_path / "notes.txt").write_text("one\n")
    code = (
        "import json, sys, threading, time\n"
        "from kesmo_agent_backend.optimizer import components\n"
        "assert 'asyncio' not in sys.modules\n"
        "importing, replies = threading.Event(), []\n"
        "class Slow:\n"
        "    def find_spec(self, name, path, target=None):\n"
        "        if name == 'asyncio.base_events':\n"
        "            importing.set()\n"
        "            time.sleep(0.3)\n"
        "sys.meta_path.insert(0, Slow())\n"
        "def first(k):\n"
        "    if k:\n"
        "        importing.wait()\n"
        "    try:\n"
        f"        replies.append(components._run_read_only_shell_command({str(tmp_path)!r}, 'cat notes.txt', None))\n"
        "    except Exception as e:\n"
        "        replies.append(f'{type(e).__name__}: {e}')\n"
        "threads = [threading.Thread(target=first, args=(k,)) for k in range(3)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print(json.dumps(replies))\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESMO_SHELL_TEST_")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(env, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [SHELL_RAN] * 3


def test_a_host_that_forks_while_the_shells_view_is_made_again(tmp_path):
    # The locks the tools keep for the process's life (the view's among them): a fork waits until they are free,
    # and each child's first command runs as any other
    child = host(tmp_path, "fork", "-", prefix=own("-m"))
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    assert json.loads(out) == {"hung": [], "wrong": [], "replaced": True}


@pytest.mark.skipif(shutil.which("g++") is None, reason="g++ is missing")
@pytest.mark.parametrize("flags", ["-O0", "-O2", "-O3", "-Os", "-O2 -fomit-frame-pointer",
                                   "-O2 -fno-omit-frame-pointer", "-O3 -fno-omit-frame-pointer"])
def test_the_child_start_under_register_pressure(tmp_path, flags):
    # Every command and check starts through the direct clone in the project's header: built by a user's
    # compiler with the flags a user may give, inlined into a frame that keeps many values live, the new process
    # still gets its function and argument
    program = tmp_path / "child_start"
    built = subprocess.run(["g++", "-std=c++20", *flags.split(), "-Wall", "-Wextra", "-Werror",
                            f"-I{CHILD_START.parents[2] / 'cpp'}", "-o", str(program), str(CHILD_START)],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    done = subprocess.run([str(program)], capture_output=True, text=True, timeout=60)
    if done.returncode == 77:
        pytest.skip(done.stdout.strip())
    assert (done.returncode, done.stdout) == (0, "")
