"""Hosts that treat their children, threads and shutdown as real ones do, for the process-lifetime tests:
`python lifetime_host.py SCENARIO WORKSPACE MARK [ARG]`. The long step's process has MARK among its arguments (a
FIFO that no one writes, for the shell; sleep's seconds, for the check); "running" on standard error says it
has started. The workspace is the test's own.

- `children MODE`: SIGCHLD ignored (MODE "ignore") or every child reaped by another thread (MODE "reaper"):
  prints one JSON line of what a quick shell command and a quick check gave, and whether a slow one of each
  ended at its time-out.
- `exit TOOL HOW`: a shell command (TOOL "shell") or check ("check") runs on a daemon thread (HOW "daemon"),
  or on a loop of a daemon thread that the main thread awaits through run_coroutine_threadsafe ("loop"); the
  main thread leaves (or is stopped with Ctrl-C) while it runs.
- `tools [NAME]`: runs a shell command (`cat notes.txt`) and a check (`echo $$; exit 1`: its process id, 2 in a
  PID namespace of its own under its small init); prints one JSON line of what they gave (an error as its type
  and text) and the warnings. With NAME (run as root of a user namespace of its own) it sets that namespace's
  count limit /proc/sys/user/NAME to 0 first, and runs them again with the limit at 1000.
- `upgrade`: run in a private mount namespace of its own (where an overlay over each folder it writes stands in
  for the system's writable folders), renames new files into place as a package upgrade does while it runs shell
  commands (`cat notes.txt | wc -l`): first as is, then after a new cat, a new loader, and (where the loader's
  name is a link) that name pointed to another copy of it; prints one JSON line of the replies.
- `hold TOOL`: runs the long step on the main thread until the test kills this process (the shell's is a
  pipeline: `cat MARK | sort`).
- `timeout TOOL`: runs the long step with a time-out of 2 s; prints one JSON line: the seconds it took, how it
  ended (the shell's error type, the check's timed-out flag), and the processes with MARK still running after.
- `fork`: run as root of a mount namespace of its own: a thread runs shell commands, the loader's cache replaced
  before each (another file bound over /etc/ld.so.cache, so that the shell's view is made again), while the main
  thread forks 20 times; each child runs one command. Prints one JSON line: the children (by number) that did not
  end within 60 s, those whose reply was not the command's, and whether the cache was replaced at all.
"""

import asyncio
import ctypes
import json
import os
import shutil
import struct
import subprocess
import signal
import sys
import threading
import time
import warnings
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[1])]

from kesmo_agent_backend.optimizer import _test_apis_check as check_process  # noqa: E402
from kesmo_agent_backend.optimizer import apis, components  # noqa: E402
from support.procs import processes_running  # noqa: E402


# This host's own command line holds MARK too, and so does a child it made by cloning itself until that child
# starts a program, and a launcher that ran this host (ending in its command line): the long step runs only in
# the other processes that hold it.
OWN_COMMAND_LINE = Path("/proc/self/cmdline").read_bytes()


def step_processes(mark):
    def other(pid):
        try:
            line = Path(f"/proc/{pid}/cmdline").read_bytes()
            return line != OWN_COMMAND_LINE and not line.endswith(b"\0" + OWN_COMMAND_LINE)
        except OSError:
            return False

    return [pid for pid in processes_running(mark) if other(pid)]


def step_running(mark):
    return step_processes(mark) != []


def announce_when_running(mark):
    def watch():
        while not step_running(mark):
            time.sleep(0.02)
        print("running", file=sys.stderr, flush=True)

    threading.Thread(target=watch, daemon=True).start()


def slow_shell(ws, mark, timeout_ms=120_000, announce=True):
    os.mkfifo(ws / mark)
    if announce:
        announce_when_running(mark)
    return components._run_read_only_shell_command(ws, f"cat {mark} | sort", timeout_ms)


def slow_check(ws, mark, timeout=600.0, announce=True):
    script = ws / ".kesmo" / "simulator" / "check.sh"
    script.parent.mkdir(parents=True, exist_ok=True)
    script.write_text(f"sleep {mark}\n")
    if announce:
        announce_when_running(mark)
    if timeout < 600:
        return check_process.run_check(str(ws), str(script), timeout)
    return apis._run_workspace_simulator_check(ws)


def children(ws, mark, mode):
    if mode == "ignore":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    else:
        def reap():
            while True:
                try:
                    os.waitpid(-1, 0)
                except ChildProcessError:
                    time.sleep(0.001)

        threading.Thread(target=reap, daemon=True).start()
    quick = ws / "quick"
    quick.mkdir()
    (quick / "notes.txt").write_text("one\ntwo\n")
    shell = components._run_read_only_shell_command(quick, "cat notes.txt | wc -l", None)
    script = quick / ".kesmo" / "simulator" / "check.sh"
    script.parent.mkdir(parents=True)
    script.write_text("echo out; echo err >&2; exit 3\n")
    out, err, status, timed_out = check_process.run_check(str(quick), str(script), 30.0)
    try:
        slow_shell(ws, mark + ".fifo", 1000)
        shell_timed_out = False
    except Exception as e:  # subprocess.TimeoutExpired
        shell_timed_out = type(e).__name__
    check_timed_out = slow_check(ws, mark, 1.0)[3]
    print(json.dumps({"shell": shell, "check": [out.decode(), err.decode(), status, timed_out],
                      "shell_timed_out": shell_timed_out, "check_timed_out": check_timed_out}))


def leave_while_running(ws, mark, tool, how):
    slow = slow_shell if tool == "shell" else slow_check
    if how == "daemon":
        threading.Thread(target=slow, args=(ws, mark), kwargs={"announce": False}, daemon=True).start()
        while not step_running(mark):
            time.sleep(0.02)
        print("running", file=sys.stderr, flush=True)
        return  # the interpreter shuts down while the daemon thread waits for its child
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()

    async def operation():  # as the agents SDK calls the shell's executor, and as explore runs a check
        return slow(ws, mark) if tool == "shell" else await asyncio.to_thread(slow, ws, mark)

    asyncio.run_coroutine_threadsafe(operation(), loop).result()  # Ctrl-C (from the test) ends the wait


def outcome(call, *args):
    try:
        result = call(*args)
        return list(result) if isinstance(result, tuple) else result
    except OSError as error:
        return f"{type(error).__name__}: {error}"


def tools(ws, name=None):
    (ws / "notes.txt").write_text("one\n")
    script = ws / ".kesmo" / "simulator" / "check.sh"
    script.parent.mkdir(parents=True)
    script.write_text("echo $$; exit 1\n")
    runs = []
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for value in ("0", "1000") if name else (None,):
            if name:
                Path("/proc/sys/user", name).write_text(value)
            runs.append([outcome(components._run_read_only_shell_command, ws, "cat notes.txt", None),
                         outcome(apis._run_workspace_simulator_check, ws)])
    print(json.dumps({"runs": runs, "warnings": sorted({str(w.message) for w in seen})}))


def interpreter(program):
    """The program interpreter (loader) a 64-bit ELF program names, or None."""
    data = Path(program).read_bytes()[:65536]
    if data[:5] != b"\x7fELF\x02":
        return None
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for k in range(phnum):
        at = phoff + k * phentsize
        if struct.unpack_from("<I", data, at)[0] == 3:  # PT_INTERP
            offset, = struct.unpack_from("<Q", data, at + 8)
            size, = struct.unpack_from("<Q", data, at + 32)
            return data[offset:offset + size].rstrip(b"\0").decode()
    return None


def upgrade(ws):
    (ws / "notes.txt").write_text("one\n")
    store = ws.parent / "store"
    store.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "none", str(store)], check=True)
    cat = os.path.realpath(shutil.which("cat", path="/usr/bin:/bin"))
    loader = interpreter(os.path.realpath("/bin/sh"))
    real_loader = os.path.realpath(loader)
    # The folders the upgrade writes, made writable here (an overlay of this namespace's own over each) before
    # the first command, as a real system's are.
    folders = {os.path.dirname(cat), os.path.dirname(real_loader), os.path.dirname(loader)}
    for k, folder in enumerate(sorted(folders)):
        (store / f"u{k}").mkdir()
        (store / f"w{k}").mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={folder},upperdir={store}/u{k},workdir={store}/w{k}", folder], check=True)

    def renamed_into_place(path, source=None):  # as a package manager puts a new file at a path
        temp = f"{path}.new"
        if source is None:
            shutil.copy2(os.path.realpath(path), temp)
        else:
            os.symlink(source, temp)
        os.replace(temp, path)

    replies = [components._run_read_only_shell_command(ws, "cat notes.txt | wc -l", None)]
    steps = [lambda: renamed_into_place(cat), lambda: renamed_into_place(real_loader)]
    if os.path.islink(loader):
        # the loader's name pointed to another file: a copy of the loader beside it
        def link_elsewhere():
            other = os.path.join(os.path.dirname(real_loader), "kesmo-test-loader")
            shutil.copy2(real_loader, other)
            renamed_into_place(loader, other)

        steps.append(link_elsewhere)
    for step in steps:
        step()
        replies.append(components._run_read_only_shell_command(ws, "cat notes.txt | wc -l", None))
    print(json.dumps(replies))


def timeout(ws, mark, tool):
    started = time.monotonic()
    if tool == "shell":
        try:
            slow_shell(ws, mark, 2000, announce=False)
            timed_out = False
        except Exception as e:  # subprocess.TimeoutExpired
            timed_out = type(e).__name__
    else:
        timed_out = slow_check(ws, mark, 2.0, announce=False)[3]
    took = time.monotonic() - started
    left = step_processes(mark)
    print(json.dumps({"seconds": took, "timed_out": timed_out, "left": left}))


def fork_while_the_view_is_made_again(ws):
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with threads: that is the point
    (ws / "notes.txt").write_text("one\n")
    libc = ctypes.CDLL(None, use_errno=True)
    copies = [ws.parent / "cache-a", ws.parent / "cache-b"]
    for copy in copies:
        shutil.copyfile("/etc/ld.so.cache", copy)
    run = lambda: components._run_read_only_shell_command(ws, "cat notes.txt", 10_000)  # noqa: E731
    expected = run()  # the view made, asyncio imported: what follows is a rebuild
    done = threading.Event()
    replaced = []  # each replacement of the cache, or what stopped them

    def rebuild():
        try:
            while not done.is_set():
                libc.umount2(b"/etc/ld.so.cache", 2)  # MNT_DETACH (nothing there the first time)
                if libc.mount(bytes(copies[len(replaced) % 2]), b"/etc/ld.so.cache", None, 4096, None) != 0:  # MS_BIND
                    raise OSError(ctypes.get_errno(), "mount --bind")
                replaced.append(True)
                run()
        except Exception as e:
            replaced.append(e)

    thread = threading.Thread(target=rebuild)
    thread.start()
    hung, wrong = [], []
    try:
        for n in range(20):
            time.sleep(0.005 * (n % 7))
            pid = os.fork()
            if pid == 0:
                os._exit(0 if run() == expected else 1)
            deadline = time.monotonic() + 60
            while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            if ended[0] == 0:
                hung.append(n)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            elif ended[1] != 0:
                wrong.append(n)
    finally:
        done.set()
        thread.join()
    if replaced and replaced[-1] is not True:
        raise replaced[-1]
    print(json.dumps({"hung": hung, "wrong": wrong, "replaced": len(replaced) > 0}))


if __name__ == "__main__":
    scenario, ws, mark = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
    if scenario == "children":
        children(ws, mark, sys.argv[4])
    elif scenario == "upgrade":
        upgrade(ws)
    elif scenario == "tools":
        tools(ws, *sys.argv[4:])
    elif scenario == "exit":
        leave_while_running(ws, mark, sys.argv[4], sys.argv[5])
    elif scenario == "timeout":
        timeout(ws, mark, sys.argv[4])
    elif scenario == "fork":
        fork_while_the_view_is_made_again(ws)
    else:
        (slow_shell if sys.argv[4] == "shell" else slow_check)(ws, mark)
