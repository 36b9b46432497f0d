"""One read-only shell command's full cost (validation, sandbox, start, wait, reply) against `subprocess.run` of
the same command in the same process, with the host holding about 35 MB and about 1 GB of touched memory
(starting a child must not cost in proportion to the host). Rounds of the two alternate, so that the load of a
shared machine weighs on both alike; the figures are the medians over the rounds.

Run: .venv/bin/python bench/bench_shell_start.py
"""

import resource
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import _common  # noqa: F401,E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import components as c  # noqa: E402

COMMAND = "cat notes.txt"
LOOPS = 20
ROUNDS = 15


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure(ws):
    def ours():
        return c._run_read_only_shell_command(ws, COMMAND, None)

    def plain():
        return subprocess.run(["/bin/sh", "-c", COMMAND], cwd=ws, capture_output=True, text=True)

    assert ours().endswith("[exit_code=0]") and plain().returncode == 0

    def timed(fn):
        start = time.perf_counter()
        for _ in range(LOOPS):
            fn()
        return (time.perf_counter() - start) / LOOPS

    rounds = [(timed(ours), timed(plain)) for _ in range(ROUNDS)]
    return (statistics.median(o for o, _ in rounds), statistics.median(p for _, p in rounds),
            statistics.median(o / p for o, p in rounds))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ws = Path(tmp).resolve()
        (ws / "notes.txt").write_text("one\ntwo\n")
        ballast = []
        for target_mb in (35, 1024):
            grow = int(max(0, target_mb - rss_mb()) * 1024 * 1024)
            if grow:
                block = bytearray(grow)
                block[::4096] = b"\1" * len(range(0, grow, 4096))  # touched: really mapped
                ballast.append(block)
            ours, plain, ratio = measure(ws)
            print(f"host {rss_mb():6.0f} MB: shell command {ours * 1e3:6.2f} ms, subprocess.run {plain * 1e3:6.2f} ms,"
                  f" ratio {ratio:4.2f}x")


if __name__ == "__main__":
    main()
