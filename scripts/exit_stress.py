"""Ends hosts again and again while an operation runs on another thread, to catch a crash that comes in a few
runs out of a hundred (the test suite runs each case once): the cases of tests/support/exit_cases.py, each a
number of times, a few hosts at a time. Prints, per case, how the hosts ended (exit statuses and counts) and
how many left a process or a folder behind; exits 1 when any ended otherwise than a host in pure Python would
(0 after returning from its main thread, -2 after Ctrl-C) or left anything.

Run: .venv/bin/python scripts/exit_stress.py [--runs N] [--jobs J] [CASE ...]
A CASE is OPERATION:POINT:HOW (`explore:check:daemon`); without one, every case of the table, and the check
cases get `--check-runs` runs (50 by default).
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "scripts"),
                os.environ.get("KESMO_PKG_ROOT") or str(ROOT / "src")]
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from support.exit_cases import POINTS, run_case  # noqa: E402

EXPECTED = {"daemon": 0, "loop": -2}


def one(case):
    operation, point, how = case
    with tempfile.TemporaryDirectory() as tmp:
        outcome = run_case(operation, point, how, Path(tmp) / "tmp")
    left = bool(outcome.processes or outcome.left)
    return case, outcome.returncode, outcome.reached, left, outcome.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--check-runs", type=int, default=50)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    if args.cases:
        table = [tuple(c.split(":")) for c in args.cases]
    else:
        table = [(op, point, how) for point, ops in POINTS.items() for op in ops for how in EXPECTED]
    runs = [case for case in table for _ in range(args.check_runs if case[1] == "check" else args.runs)]
    print(f"{len(runs)} hosts, {args.jobs} at a time", flush=True)
    ends = collections.defaultdict(collections.Counter)
    leftovers = collections.Counter()
    unreached = collections.Counter()
    failed = False
    with ThreadPoolExecutor(args.jobs) as pool:
        for case, returncode, reached, left, stderr in pool.map(one, runs):
            ends[case][returncode] += 1
            leftovers[case] += left
            unreached[case] += not reached
            if returncode != EXPECTED[case[2]] or left or not reached:
                failed = True
                print(f"{':'.join(case)}: exit {returncode}, reached {reached}, left {left}\n{stderr[-2000:]}",
                      flush=True)
    for case in table:
        statuses = ", ".join(f"{code}: {n}" for code, n in sorted(ends[case].items()))
        print(f"{':'.join(case):45} exits {{{statuses}}}  left something: {leftovers[case]}  "
              f"point not reached: {unreached[case]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
