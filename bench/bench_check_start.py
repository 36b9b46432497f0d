"""Starting the simulator check: an `exit 0` script in a workspace of 10 files and one of 50,000 files, against
`subprocess.run` of the same script. The check sees the workspace through an idmapped mount (nothing of it is
copied or handed over), so its start is flat in the workspace's size; the host's memory does not grow with it
either. Where the kernel refuses that view, the check gets a copy: its cost is printed too, for comparison.
The first check of a process also walks the system folders once for their links into /etc (later checks reuse
what it found until the host's packages or mounts change): its time is printed apart.

Run: .venv/bin/python bench/bench_check_start.py
"""

import os
import resource
import subprocess
import tempfile
import time
from pathlib import Path

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import apis  # noqa: E402

LOOPS = 10


def workspace(root, files):
    ws = Path(root)
    script = ws / ".kesmo" / "simulator" / "check.sh"
    script.parent.mkdir(parents=True)
    script.write_text("exit 0\n")
    per_folder = 500
    for k in range(files):
        folder = ws / "src" / f"d{k // per_folder}"
        if k % per_folder == 0:
            folder.mkdir(parents=True)
        (folder / f"f{k}.py").write_text("x = 1\n")
    return ws


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure(ws):
    check, result = best_of(lambda: apis._run_workspace_simulator_check(ws), loops=LOOPS)
    assert result == (True, ""), result
    plain, _ = best_of(lambda: subprocess.run(["/bin/sh", str(ws / ".kesmo/simulator/check.sh")], cwd=ws), loops=LOOPS)
    return check / LOOPS, plain / LOOPS


def main():
    with tempfile.TemporaryDirectory() as small, tempfile.TemporaryDirectory() as large:
        small_ws, large_ws = workspace(small, 10), workspace(large, 50_000)
        started = time.perf_counter()
        apis._run_workspace_simulator_check(small_ws)  # the first call prepares what every call shares
        first = time.perf_counter() - started
        before = rss_mb()
        small_t, small_plain = measure(small_ws)
        large_t, large_plain = measure(large_ws)
        grown = rss_mb() - before
        print(f"first check of the process:  {first * 1e3:7.1f} ms (the walk of the system folders included)")
        print(f"check start,     10 files: {small_t * 1e3:7.2f} ms (subprocess.run {small_plain * 1e3:5.2f} ms)")
        print(f"check start, 50,000 files: {large_t * 1e3:7.2f} ms (subprocess.run {large_plain * 1e3:5.2f} ms)")
        print(f"ratio 50,000 / 10 files: {large_t / small_t:.2f}x (bound: 2x); host memory grown {grown:.1f} MB")
        if os.geteuid() == 0:
            os.environ["KESMO_SHELL_TEST_NO_IDMAP"] = "1"  # what a kernel without the idmapped view gives
            copy_t, _ = measure(large_ws)
            del os.environ["KESMO_SHELL_TEST_NO_IDMAP"]
            print(f"with a copy instead (a kernel that refuses the view), 50,000 files: {copy_t * 1e3:7.1f} ms")


if __name__ == "__main__":
    main()
