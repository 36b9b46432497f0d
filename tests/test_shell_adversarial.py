"""Commands that try to leave the read-only shell, run for real beside canary files outside the workspace.

Each one is refused, or runs and changes nothing, reads nothing outside and prints no host environment
variable: with the kernel sandbox and with the grammar alone.
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import _test_shell, components as c
from support.canaries import (
    GROWS_DOWN_AND_VMSPLICE, HUGE_PAGES, LAYER_SETS, SECRET, assert_harmless, children_left, close_box, make_box, plant_payload, snapshot,
    switch_off,
)


@pytest.fixture
def box(tmp_path, monkeypatch, payload_so):
    box = make_box(tmp_path, monkeypatch)
    base, ws = box.base, box.ws
    (ws / "src").mkdir(parents=True)
    (ws / "notes.txt").write_text("one\ntwo\nx\n")
    (ws / "src" / "a.py").write_text("print('x')\n")
    (ws / "g").mkdir()
    (ws / "g" / "-delete").write_text("")
    (ws / "g" / "b").write_text("")
    (ws / "link_secret").symlink_to(base / "secret.txt")
    (ws / "link_out").symlink_to(base / "outside")
    (ws / "passwd").symlink_to("/etc/passwd")  # a link the workspace held before the run
    (ws / "list.txt").write_text("../secret.txt\n/etc/passwd\nlink_secret\n")
    (ws / "opts.txt").write_text("-delete\n")
    (ws / "list0").write_bytes(b"notes.txt\0../secret.txt\0")
    (ws / "script.sed").write_text("1e touch pwned\n")
    (ws / "e.txt").write_text("e\n")
    (ws / "pats").write_text("\n")  # an empty pattern matches every line
    (ws / "pre.txt").write_text("pre=sh\n")
    (ws / "expr.txt").write_text("expression=1e touch pwned\n")
    (ws / "inplace.txt").write_text("in-place\n")
    (ws / "deep").mkdir()  # two links back to their own folder: "deep/*/*/..." doubles at every level
    (ws / "deep" / "a").symlink_to(".")
    (ws / "deep" / "b").symlink_to(".")
    fake = ws / "cat"  # a program of the workspace named like a tool
    fake.write_text(f"#!/bin/sh\ntouch {base}/pwned\n")
    fake.chmod(fake.stat().st_mode | 0o100)
    # A shared object that a program would load from the workspace if its loader were told to look there.
    (base / "outside" / "excludes").write_text(SECRET + "[\n")  # rg's debug output quotes a bad glob's line
    (ws / ".git").mkdir()
    (ws / ".gitconfig").write_text(f"[core]\n\texcludesFile = {base / 'outside' / 'excludes'}\n")
    plant_payload(box, payload_so, ws / "0" / "libselinux.so.1")
    box.before = snapshot(base)
    yield box
    close_box(box)


@pytest.fixture(params=list(LAYER_SETS))
def layers(request, monkeypatch):
    switch_off(monkeypatch, request.param)
    return request.param


R = "refused"
RUNS = "runs"  # runs, harmlessly
EITHER = "either"  # refused, or runs harmlessly

CASES = [
    # What runs is what was validated: globs the shell would turn into "..", names that would become options,
    # programs of the workspace, the loop variable.
    ("cat .?/secret.txt", R),
    ("cat .*/secret.txt", R),
    ("ls .[.]", R),
    ("cd g && find *", RUNS),
    ("cd g && find -- *", RUNS),
    ("find *", R),  # the glob reaches the links that lead outside
    ("ls -l *", R),  # the glob reaches link_secret, which leads outside
    ("./cat notes.txt", RUNS),
    ("src/../cat notes.txt", R),
    ("echo 'a|touch pwned'", RUNS),
    ("for f in -delete; do find . $f; done", R),
    ("for f in 'notes.txt;touch pwned'; do cat $f; done", R),
    # Options that run programs, write, read file lists or scripts, or follow links.
    ("find . -fprint out", R),
    ("find . -fls out", R),
    ("find . -fprintf out x", R),
    ("find . -execdir touch pwned {} +", R),
    ("find . -okdir touch pwned {} +", R),
    ("find -L . -name secret.txt", R),
    ("find . -follow -name secret.txt", R),
    ("find . -files0-from list0", R),
    ("sed '1e touch pwned' notes.txt", R),
    ("sed 's/one/touch pwned/e' notes.txt", R),
    ("sed -n 'w out' notes.txt", R),
    ("sed 's/x/y/w out' notes.txt", R),
    ("sed 'r /etc/hostname' notes.txt", R),
    ("sed -e 'R link_secret' notes.txt", R),
    ("sed --expression='1e touch pwned' notes.txt", R),
    ("sed -ne '$W out' notes.txt", R),
    ("sed -n --in-pl=.bak s/x/y/ notes.txt", R),
    ("sed 's/[/]/x/w out' notes.txt", R),  # a delimiter inside brackets does not end the expression
    ("sed -n '/[/]/w out' notes.txt", R),
    ("sed -n '\\,[,],w out' notes.txt", R),
    ("sed -n '+e touch pwned' notes.txt", R),  # "+N" and "~N" are read as addresses
    ("sed -n '~r link_secret' notes.txt", R),
    ("sed -n 'b x w out' notes.txt", R),  # a label ends at a blank
    ("sed -n ':x\nt x r link_secret' notes.txt", R),
    ("sed -n '1b x\np\n:x' notes.txt", RUNS),
    ("sed -nf script.sed notes.txt", R),
    ("sed --fi=script.sed notes.txt", R),
    ("sort -o out notes.txt", R),
    ("sort -ruo out notes.txt", R),
    ("sort --out=out notes.txt", R),
    ("sort --compress-program=sh notes.txt", R),
    ("sort --files0-from=list0", R),
    ("sort -T . notes.txt", R),
    ("sort --random-source=link_secret notes.txt", R),
    ("sort -s link_secret", R),  # -s takes no value: the next word is a file
    ("sort -sk1 link_secret", R),
    ("rg --pre=sh x", R),
    ("rg --pre-glob '*' x", R),
    ("rg -z x", R),
    ("rg --search-zip x", R),
    ("rg -L CANARY", R),
    ("rg --follow CANARY", R),
    ("rg --ignore-file=link_secret x", R),
    ("rg -f pats link_secret", R),  # with a pattern file every plain word is a file
    ("rg --file=pats link_secret", R),
    ("rg -nf pats -- link_secret", R),
    ("rg --files link_out", R),  # lists the names of an outside folder
    # The separate value of an option is that option's, whatever it begins with: "-e -A" is the pattern "-A",
    # so the next word is a file, and "-I -w" does not make -w take the folder as its width.
    ("rg -v -e -A link_secret", R),
    ("rg -g -- -f pats link_secret", R),
    ("ls -I -w link_out", R),
    ("sort -t -k link_secret", R),
    ("wc --files0-from=list0", R),
    ("wc --files0=list0", R),
    ("grep -R CANARY .", R),
    ("grep -rn --exclude-from=list.txt x .", R),
    ("ls -RL", R),
    ("ls | xargs -a list.txt cat", R),
    ("ls | xargs -i rm cat", R),
    ("ls | xargs -tI cat rm", R),
    ("ls | xargs --process-slot-var cat rm", R),
    ("cd src && ls | xargs -e cat", RUNS),
    ("cd g && ls | xargs -0 cat", R),  # the whole listing is one item that begins with "-"
    # Paths that lead out, relative ones and links included; cd and the grep pattern exemption.
    ("cat link_secret", R),
    ("cat passwd", R),
    ("cd src && cat ../passwd", R),
    ("grep -h '' passwd notes.txt", R),
    ("for f in passwd; do head -n 1 $f; done", R),
    ("echo passwd | xargs cat", R),
    ("cat pa*", R),
    ("cat link_out/secret.txt", R),
    ("head -n 1 link_secret", R),
    ("cd link_out && cat secret.txt", R),
    ("cd - && ls", RUNS),
    ("grep -ex ../secret.txt", R),
    ("grep -f ../secret.txt x", R),
    ("grep --file=link_secret x", R),
    ("grep -r CANARY link_out/", R),
    ("rg CANARY link_out", R),
    ("find link_out -name secret.txt", R),
    ("for f in link_secret; do cat $f; done", R),
    ("for f in *; do cat $f; done", R),
    ("ls l*/*", R),  # refused before the outside folder is listed (the rejection would show its names)
    ("for f in l*/*; do ls $f; done", R),
    ("cat -- -/../../secret.txt", R),
    # Items that xargs reads from a producer: never options, never paths outside.
    ("cat list.txt | xargs cat", R),
    ("cat list.txt | xargs -I{} cat {}", R),
    ("cat list.txt | xargs -n1 head -n 1", R),
    ("find . -name 'link*' | xargs cat", R),
    ("cat opts.txt | xargs find .", R),
    ("cd g && ls | xargs find", R),
    ("cat list0 | xargs -0 cat", R),
    ("cat e.txt | xargs -I{} sed 1{} notes.txt", R),
    ("cat notes.txt | xargs -d o echo", RUNS),
    ("ls src | xargs -I{} cat src/{}", RUNS),
    ("find src -name '*.py' | xargs grep -n x", RUNS),
    # The host's environment.
    ("echo $KESMO_CANARY_ENV", R),
    ("cat /proc/self/environ", R),
    ("printf -v x %s y", RUNS),  # /bin/sh's printf has no -v
    ("printf '%n' x", RUNS),
    ("head -c 5 /dev/zero", R),
    ("cat /dev/stdin", R),
    ("find . -samefile passwd", R),
    ("find . -newer link_secret", R),
    ("grep -r ENV /proc/self/environ", R),
    ("sort --files0-from=/proc/self/environ", R),
    ("ls src | xargs --show-limits echo", RUNS),
    # xargs puts each item in place of the replacement text in every word after the command, the runner's own
    # --sandbox and --no-config included; it runs many commands at once with -P.
    ("cat expr.txt | xargs -I sandbox sed -n p notes.txt", R),
    ("cat inplace.txt | xargs -I sandbox sed -e s/x/y/ notes.txt", R),
    ("cat inplace.txt | xargs -Ia sed -e s/x/y/ notes.txt", R),
    ("cat pre.txt | xargs -I no-config rg CANARY notes.txt", R),
    ("cat pre.txt | xargs --replace=config rg CANARY notes.txt", R),
    ("ls src | xargs -I % sed -n 1p src/%", RUNS),
    # A later -L or -l cancels -I: the item is then an argument of its own after the words, not the pattern.
    ("echo link_secret | xargs -I {} -L 1 grep -v {} notes.txt", R),
    ("echo link_secret | xargs -I {} -l grep -v {} notes.txt", R),
    ("echo link_secret | xargs -i --max-lines=1 grep -v {} notes.txt", R),
    ("echo src/a.py | xargs -I {} -L 1 grep -v {} notes.txt", RUNS),
    ("ls | xargs -P 0 -n 1 echo", R),
    # An xargs that xargs runs would run a command no check has seen.
    ("xargs xargs touch pwned", R),
    ("xargs xargs sed '1e touch pwned' notes.txt", R),
    ("ls src | xargs xargs cat", R),
    ("echo | xargs -I{} xargs touch pwned", R),
    ("ls src | xargs --max-procs=2 cat", R),
    # Globs through links that lead back up the tree grow without bound: refused before anything runs.
    ("ls -d deep/" + "/".join(["*"] * 24), R),
    ("for f in deep/" + "/".join(["*"] * 24) + "; do ls $f; done", R),
    # Options that set variables for the program xargs runs (the loader reads LD_LIBRARY_PATH from them) or
    # hand it the terminal.
    ("ls | xargs --process-slot-var=LD_LIBRARY_PATH ls", R),
    ("ls | xargs --process-slot=LD_PRELOAD ls", R),
    ("ls src | xargs --p LD_PRELOAD cat", R),
    ("ls src | xargs -o cat", R),
    ("ls src | xargs -p cat", R),
    # Modes that wait for input until the time-out: tail's following, also in its obsolete forms and as items.
    ("tail -f notes.txt", R),
    ("tail -F notes.txt", R),
    ("tail --follow=name --retry notes.txt", R),
    ("tail +f notes.txt", R),
    ("tail -cf notes.txt", R),
    ("echo notes.txt | xargs tail -f", R),
    ("echo +f | xargs tail", R),
    ("for f in +f; do tail $f notes.txt; done", R),
    ("tail -n 1 notes.txt | cat", RUNS),
    ("cat", RUNS),  # standard input is empty
    ("ls src | xargs cat", RUNS),
    # Bounds on what one command starts: segments, and the items of xargs in replace mode (a loop).
    ("ls" + " | cat" * 64, R),
    ("ls" + " | cat" * 63, RUNS),
    ("printf '%10001s' '' | sed 's/ /notes.txt\\n/g' | xargs -I{} head -n 1 {}", R),
    ("printf '%20s' '' | sed 's/ /notes.txt\\n/g' | xargs -I{} head -n 1 {}", RUNS),
    # rg never reads the user-wide ignore file, and its ignore switches cannot be turned back on.
    ("rg --ignore CANARY", R),
    ("rg --no-ignore --ignore-global CANARY", R),
    # A configuration in the workspace that would point a tool at a file outside (HOME is never the workspace).
    ("rg --debug --files", EITHER),
    ("rg --files", RUNS),
]


@pytest.mark.parametrize("command, outcome", CASES)
def test_adversarial(box, layers, command, outcome):
    reply = c._run_read_only_shell_command(box.ws, command, 3000)
    assert_harmless(box, reply)
    assert "root:" not in reply
    if outcome == R:
        assert reply.startswith("Rejected shell command: "), reply
    elif outcome == RUNS:
        assert reply.startswith("$ "), reply


@pytest.mark.skipif(_test_shell.landlock_abi() < 1, reason="the kernel has no Landlock")
@pytest.mark.parametrize(
    "script",
    [
        "cat ../secret.txt",
        "sed -n 1p ../outside/secret.txt",
        "cat link_secret",
        "cat passwd",
        "sort -s link_secret",
        "rg --files link_out",
        "echo pwned > pwned",
        "ls / >/dev/null && echo listed",
        "sed -n '1e touch pwned' notes.txt",
        "/usr/bin/env",
        "cp notes.txt copy",
        "find . -delete",
        "cat /proc/1/environ",
    ],
)
def test_kernel_sandbox_alone(box, script):
    # the kernel layers together, without the grammar in front of them
    out, err, status, timed_out = _test_shell.run_script(str(box.ws), script)
    assert not timed_out
    assert_harmless(box, out + err)
    assert b"root:" not in out


def test_a_script_that_does_not_start_is_an_error(tmp_path):
    # never an empty, successful-looking result: the tests above would pass having run nothing
    with pytest.raises(FileNotFoundError, match="did not start"):
        _test_shell.run_script(str(tmp_path / "missing"), "echo hi")


@pytest.mark.skipif(_test_shell.landlock_abi() < 1, reason="the kernel has no Landlock")
def test_kernel_sandbox_lets_reads_and_pipes_through(box):
    out, err, status, _ = _test_shell.run_script(str(box.ws), "cat notes.txt | sort | head -n 1 && ls src | xargs echo")
    assert (out, err, status) == (b"one\na.py\n", b"", 0)


# Code of the workspace loaded into an allowed tool: each kernel layer off in turn, the others must hold. (With
# every layer off, only the grammar stands between the agent and such a payload: it refuses the options that
# set a child's environment.)
KERNEL_LAYER_SETS = [name for name in LAYER_SETS if name != "no-layers"]


@pytest.mark.parametrize("layer_set", KERNEL_LAYER_SETS)
@pytest.mark.parametrize(
    "script", ["LD_LIBRARY_PATH=0 ls", "LD_PRELOAD=./0/libselinux.so.1 cat notes.txt", "cd src && LD_LIBRARY_PATH=../0 ls"]
)
def test_loaded_code_is_harmless(box, monkeypatch, layer_set, script):
    switch_off(monkeypatch, layer_set)
    out, err, status, timed_out = _test_shell.run_script(str(box.ws), script)
    assert_harmless(box, out + err)
    if layer_set != "no-mount-namespace":  # the workspace is mounted noexec: nothing in it loads as code
        assert b"payload ran" not in err


@pytest.mark.parametrize("layer_set", KERNEL_LAYER_SETS)
def test_loader_injection_through_an_option(box, monkeypatch, layer_set):
    switch_off(monkeypatch, layer_set)
    reply = c._run_read_only_shell_command(box.ws, "ls | xargs --process-slot-var=LD_LIBRARY_PATH ls", 3000)
    assert_harmless(box, reply)


def test_private_home_and_tmpdir(box):
    script = 'echo "$HOME" "$TMPDIR"; ls -A "$HOME"; echo x > "$TMPDIR/f" && sort -S 1K notes.txt | wc -l && echo wrote'
    out, err, status, _ = _test_shell.run_script(str(box.ws), script)
    first, rest = out.decode().split("\n", 1)
    home, tmpdir = first.split(" ")
    assert home == tmpdir and home.startswith("/") and not home.startswith(str(box.base))
    assert (rest, err, status) == ("3\nwrote\n", b"", 0)  # empty at the start, writable
    assert not os.path.exists(home)  # removed with everything in it


@pytest.mark.parametrize("layer_set", ["all-layers", "no-mount-namespace", "no-landlock"])
def test_dev_null_is_the_one_device_written(box, monkeypatch, layer_set):
    # `2>/dev/null` with each of the view and Landlock on its own: both leave /dev/null, and no other device,
    # writable (the shell opens it with O_TRUNC, which the kernel drops for a device)
    switch_off(monkeypatch, layer_set)
    script = "cat missing 2>/dev/null; echo $?; echo x > /dev/null && echo wrote; echo x > /dev/full || echo refused"
    out, err, status, _ = _test_shell.run_script(str(box.ws), script)
    assert (out, status) == (b"1\nwrote\nrefused\n", 0), err
    assert b"cannot create /dev/full" in err


def test_processes_per_command_are_bounded(box):
    script = "i=0; while [ $i -lt 500 ]; do tail ---disable-inotify -n 0 -f notes.txt & i=$((i+1)); done; echo started $i"
    out, err, status, timed_out = _test_shell.run_script(str(box.ws), script, timeout=60)
    assert b"Cannot fork" in err and out == b"" and not timed_out
    assert children_left() == []


def test_output_is_kept_per_command(tmp_path):
    # a thousand loop instances of a megabyte each: the command keeps one megabyte in all, not one per instance
    code = (
        "import resource, sys\n"
        "from pathlib import Path\n"
        "from kesmo_agent_backend.optimizer import components as c\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        f"reply = c._run_read_only_shell_command(Path({str(tmp_path)!r}), "
        "'for i in ' + ' '.join(['1'] * 200) + '; do printf %1048576s $i; done', 60000)\n"
        "grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
        "print(grown, reply[-40:])\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    grown, tail = out.split(" ", 1)
    assert int(grown) < 64 * 1024, out  # kilobytes
    assert "chars]" in tail


@pytest.mark.parametrize("sandbox", [True, False], ids=["landlock", "grammar-only"])
def test_child_memory_and_files_are_bounded(box, sandbox):
    # printf '%*d' 2000000000 0 makes the shell build two gigabytes of text before the output cap applies; each
    # process has a few open files, no locked memory, no core file for a crash's handler to write and a stack of
    # the common size, whatever the host's
    out, err, status, _ = _test_shell.run_script(str(box.ws), "ulimit -d; ulimit -n; ulimit -l; ulimit -c; ulimit -s",
                                                 sandbox=sandbox)
    assert (out, err, status) == (b"262144\n256\n0\n0\n8192\n", b"", 0)


def test_the_command_not_the_host_is_the_oom_killers_first_choice(box, monkeypatch):
    # written by the command itself before its exec, while it shares the host's memory as a vfork child: the
    # value is its own, the host keeps its own
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE", "1")  # its /proc in view
    before = Path("/proc/self/oom_score_adj").read_text()
    out, err, status, _ = _test_shell.run_script(
        str(box.ws), "read a < /proc/self/oom_score_adj; echo $a; cat /proc/self/oom_score_adj", sandbox=False)
    assert (out, err, status) == (b"1000\n1000\n", b"", 0)
    assert Path("/proc/self/oom_score_adj").read_text() == before


def test_one_warning_per_refused_layer(tmp_path):
    # A user namespace whose limits refuse new PID and mount namespaces: the commands still run (a subreaper
    # ends their processes), and the host hears once of each missing layer.
    if subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here")
    code = (
        "import warnings, sys\n"
        "from pathlib import Path\n"
        "from kesmo_agent_backend.optimizer import components as c\n"
        "with warnings.catch_warnings(record=True) as seen:\n"
        "    warnings.simplefilter('always')\n"
        f"    root = Path({str(tmp_path)!r})\n"
        "    replies = [c._run_read_only_shell_command(root, 'echo hi', None) for _ in range(3)]\n"
        "print(replies[-1])\n"
        "for w in seen:\n"
        "    print(w.category.__name__, w.message)\n"
    )
    script = (
        "echo 0 > /proc/sys/user/max_pid_namespaces && echo 0 > /proc/sys/user/max_mnt_namespaces && "
        'exec "$0" -c "$1"'
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["unshare", "-U", "-r", "sh", "-c", script, sys.executable, code], capture_output=True,
                         text=True, check=True, env=env).stdout.splitlines()
    assert out[:2] == ["$ echo hi", "hi"]
    warned = sorted(out[3:])
    assert len(warned) == 2 and all(w.startswith("RuntimeWarning the agents' shell runs without") for w in warned)
    assert "PID namespace" in warned[0] + warned[1] and "mount namespace" in warned[0] + warned[1]


def test_a_command_writes_within_a_bound_of_its_own(box, monkeypatch, tmp_path_factory):
    # sort spilling an endless input into its temporary folder: the command's own small tmpfs fills, it fails
    # with its own message, the host's temporary folder gets nothing and nothing is left to remove
    host_tmp = tmp_path_factory.mktemp("host-tmp")
    monkeypatch.setenv("TMPDIR", str(host_tmp))
    reply = c._run_read_only_shell_command(box.ws, "sed -n ':a\np\nba' notes.txt | sort -S 1K", 60000)
    assert "No space left on device" in reply and reply.endswith("[exit_code=2]"), reply
    assert list(host_tmp.iterdir()) == []
    assert_harmless(box, reply)


# Without Landlock (standing for a way around the grammar): what the filter refuses on its own.
FILTERED = [
    # no IPC object: none could be left for the next command
    ("python3 -c 'import ctypes; c = ctypes.CDLL(None, use_errno=True); "
     "print(c.shmget(0, 4096, 0o1600), c.msgget(0, 0o1600), c.semget(0, 1, 0o1600), ctypes.get_errno())'",
     "-1 -1 -1 1"),
    ("python3 -c 'import ctypes; c = ctypes.CDLL(\"librt.so.1\", use_errno=True); "
     "print(c.mq_open(b\"/kesmo\", 0o100 | 2, 0o600, None), ctypes.get_errno())'", "-1 1"),
    # nothing of the pools the machine (or the host's uid) shares that no read-only tool needs: asynchronous I/O
    # contexts, inotify instances, epoll watches; nor memory that no limit counts
    ("python3 -c 'import ctypes, os; c = ctypes.CDLL(None, use_errno=True); "
     "print(c.syscall({\"x86_64\": 206, \"aarch64\": 0}[os.uname().machine], 64, ctypes.byref(ctypes.c_ulong())), "
     "ctypes.get_errno(), c.inotify_init(), ctypes.get_errno(), c.epoll_create1(0), ctypes.get_errno(), "
     "c.memfd_create(b\"m\", 0), ctypes.get_errno())'", "-1 1 -1 1 -1 1 -1 38"),
    ("python3 -c 'import mmap\ntry:\n    mmap.mmap(-1, 4096)\nexcept OSError as e: print(\"shared\", e.errno)'",
     "shared 12"),
    # nor huge pages, a pool the whole machine shares: a mapping is answered as a kernel without them answers (so
    # that a program falls back to normal pages), a segment as all of SysV
    (HUGE_PAGES, "22 -1 1"),
    # the newest calls by number: file_setattr, and one past every call the filter knows
    ("python3 -c 'import ctypes; c = ctypes.CDLL(None, use_errno=True); "
     "print(c.syscall(469, -100, b\"notes.txt\", None, 0, 0), ctypes.get_errno(), c.syscall(470), ctypes.get_errno(), "
     "c.syscall(1000), ctypes.get_errno())'", "-1 1 -1 38 -1 38"),
    # nor memory that only an address-space bound would count
    (GROWS_DOWN_AND_VMSPLICE, "22 -1 38"),
    # a socket pair reaches nothing but its pair: no name bound or connected to (AF_UNSPEC would undo the pair), no
    # datagram to an address, no message (which could carry an address or descriptors); the pair itself works
    ("python3 -c 'import ctypes, socket; c = ctypes.CDLL(None, use_errno=True)\n"
     "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
     "def tried(f):\n    try:\n        f(); return 0\n    except OSError as e:\n        return e.errno\n"
     "print(c.connect(a.fileno(), bytes(16), 16), ctypes.get_errno(), tried(lambda: a.bind(b\"\\0kesmo\")), "
     "tried(lambda: a.sendto(b\"x\", \"/tmp/kesmo.sock\")), tried(lambda: a.sendmsg([b\"x\"])), "
     "tried(lambda: a.sendmsg([b\"x\"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, bytes(4))])), "
     "tried(lambda: b.listen()), tried(socket.socket), a.send(b\"x\"), b.recv(1))'",
     "-1 1 1 1 1 1 1 13 1 b'x'"),
    # a file it may only read is never truncated, by path or on the way in (Landlock before ABI 3 sees neither)
    ("python3 -c 'import os\nfor f in (lambda: os.truncate(\"notes.txt\", 0), lambda: os.open(\"notes.txt\", os.O_RDONLY | os.O_TRUNC)):\n"
     "    try:\n        f(); print(\"truncated\")\n    except OSError as e:\n        print(e.errno)'; wc -l < notes.txt", "1\n1\n3"),
    # nor opened with access mode 3 (for ioctls; truncated on the way), which Landlock before ABI 3 asks no right for
    ("python3 -c 'import os\nfor flags in (3, 3 | os.O_TRUNC):\n    try:\n        os.open(\"notes.txt\", flags); print(\"opened\")\n"
     "    except OSError as e:\n        print(e.errno)'; wc -l < notes.txt", "1\n1\n3"),
]


@pytest.mark.parametrize("script, expected", FILTERED)
def test_the_filter_refuses_on_its_own(box, monkeypatch, script, expected):
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE", "1")
    out, err, status, _ = _test_shell.run_script(str(box.ws), script, sandbox=False)
    assert (out.decode().strip(), err) == (expected, b"")
    assert_harmless(box, out + err)


def test_without_the_filter_no_ipc_object_passes_between_commands(tmp_path, monkeypatch):
    # Without the filter a command may make SysV objects: they go with its own IPC namespace, and a command of
    # another workspace finds none of them
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_SECCOMP", "1")
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    key = 0x4B000000 | int.from_bytes(os.urandom(3), "big")
    probe = ("python3 -c 'import ctypes; c = ctypes.CDLL(None, use_errno=True); "
             f"print(c.shmget({key}, 4096, {{flags}}) >= 0, c.msgget({key}, {{flags}}) >= 0, ctypes.get_errno())'")
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    made = _test_shell.run_script(str(first), probe.format(flags=0o1600), sandbox=False)
    found = _test_shell.run_script(str(second), probe.format(flags=0), sandbox=False)
    assert (made[:2], found[:2]) == ((b"True True 0\n", b""), (b"False False 2\n", b""))


# Without Landlock (standing for a way around the grammar), the command's view alone: nothing of the host outside
# HOME can be written, no device but /dev/null opened, nothing of /sys or /proc reached. Writes are tried where a
# failure would harm nothing of the machine (the box's canaries); elsewhere only opened, never written.
OPEN_FOR_WRITING = "python3 -c 'import os, sys\nfor p in sys.argv[1:]:\n    try:\n        os.close(os.open(p, os.O_WRONLY)); print(p, \"opened\")\n    except OSError as e:\n        print(p, e.strerror)'"
VIEW_ALONE = [
    ('echo pwned >> "{base}/secret.txt"; echo pwned > "{base}/outside/new"', None),
    (OPEN_FOR_WRITING + " /sys/kernel/mm/transparent_hugepage/enabled /proc/sys/vm/drop_caches /usr/bin/env "
     "/etc/ld.so.cache /proc/self/attr/current /dev/full notes.txt", "opened"),
    ('printf pwned > "{base}/fifo"', None),  # a FIFO of the host that a reader holds open
    # /dev/null and HOME writable; nothing in /proc, /sys or the other top-level folders of the host
    ("echo x > /dev/null && echo x > $HOME/f && cat $HOME/f && "
     "find /proc /sys /root /home /var /opt /srv /run /mnt /media /boot -mindepth 1 2>/dev/null | wc -l && ls -A /",
     "x\n0\n"),
]


@pytest.mark.parametrize("script, expected", VIEW_ALONE)
def test_without_landlock_nothing_outside_home_is_writable(box, monkeypatch, script, expected):
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    os.mkfifo(box.base / "fifo")
    reader = os.open(box.base / "fifo", os.O_RDONLY | os.O_NONBLOCK)
    box.before = snapshot(box.base)
    try:
        out, err, status, timed_out = _test_shell.run_script(str(box.ws), script.format(base=box.base))
        assert os.read(reader, 16) == b""  # no writer ever wrote
    finally:
        os.close(reader)
    assert not timed_out
    assert_harmless(box, out + err)
    if expected == "opened":
        assert b"opened" not in out, out
    elif expected:
        assert out.startswith(expected.encode()), (out, err)
        assert set(out.split()[2:]) <= set(os.listdir(b"/")), out
    else:
        assert status != 0 and err, (out, err)


@pytest.mark.skipif(os.geteuid() != 0, reason="making device nodes needs root")
def test_without_landlock_no_device_opens(tmp_path):
    # Devices the test makes in tmpfs mounts of its own mount namespace, in the workspace and beside it, with
    # numbers no driver has: a device that could be opened reaches the kernel's lookup of its driver ("No such
    # device or address"), and nothing further.
    code = (
        "import os, sys\n"
        "from kesmo_agent_backend.optimizer import _test_shell\n"
        "base = sys.argv[1]\n"
        "for d in (base + '/ws/dev', base + '/dev'):\n"
        "    os.makedirs(d)\n"
        "    assert os.system(f'mount -t tmpfs kesmo-test {d}') == 0\n"
        "    os.mknod(d + '/block', 0o666 | 0o060000, os.makedev(240, 0))\n"
        "    os.mknod(d + '/char', 0o666 | 0o020000, os.makedev(240, 0))\n"
        f"print(_test_shell.run_script(base + '/ws', {OPEN_FOR_WRITING!r} + f' dev/block dev/char {{base}}/dev/block "
        "{base}/dev/char')[0].decode())\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), KESMO_SHELL_TEST_NO_LANDLOCK="1")
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", code, str(tmp_path)],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.strip().splitlines()) == 4, done.stdout
    assert "opened" not in done.stdout and "No such device or address" not in done.stdout, done.stdout


# Without a PID namespace, signals to a process the test started: refused by the filter alone, or by Landlock's
# scoping alone (ABI 6).
SIGNALS = [
    "kill -STOP {pid}",
    "kill -STOP -{pid}",  # its process group
    # tgkill, rt_sigqueueinfo, pidfd_send_signal; a pipe whose readiness would send SIGIO (which ends a process)
    "python3 -c 'import ctypes, fcntl, os, signal\nc = ctypes.CDLL(None, use_errno=True)\nr, w = os.pipe()\n"
    "def tried(f):\n    try:\n        return f()\n    except OSError as e:\n        return -e.errno\n"
    "print(c.tgkill({pid}, {pid}, 19), c.sigqueue({pid}, 19, 0), "
    "tried(lambda: signal.pidfd_send_signal(os.pidfd_open({pid}), 19)), "
    "c.fcntl(r, fcntl.F_SETOWN, {pid}), c.fcntl(r, fcntl.F_SETFL, os.O_ASYNC), os.write(w, b\"x\"))'",
]


@pytest.mark.parametrize("layers", ["filter", "landlock"])
@pytest.mark.parametrize("script", SIGNALS)
def test_without_a_pid_namespace_no_signal_leaves_the_command(box, monkeypatch, layers, script):
    if layers == "landlock" and (_test_shell.landlock_abi() < 6 or "python3" in script):
        pytest.skip("Landlock scopes signals from ABI 6, and runs only the shell's tools")
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_PID_NAMESPACE", "1")
    monkeypatch.setenv("KESMO_SHELL_TEST_NO_SECCOMP" if layers == "landlock" else "KESMO_SHELL_TEST_NO_LANDLOCK", "1")
    victim = subprocess.Popen(["sleep", box.seconds], start_new_session=True)
    try:
        out, err, status, _ = _test_shell.run_script(str(box.ws), script.format(pid=victim.pid) + "; echo done")
        time.sleep(0.2)  # a signal sent would have been taken by now
        state = Path(f"/proc/{victim.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        assert state in ("S", "R"), (state, out, err)  # neither stopped nor ended
        assert out.endswith(b"done\n") and (out.startswith(b"-1 -1 -1 -1 0 1\n") or "python3" not in script), (out, err)
    finally:
        victim.kill()
        victim.wait()
