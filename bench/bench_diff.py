"""The C++ unified diff against `difflib.unified_diff` on 20,000-line files.

Cases: every other line changed (difflib is quadratic there: tens of seconds) and 1% of lines changed.
Run: .venv/bin/python bench/bench_diff.py [LINES]
"""

import difflib
import random
import sys

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import _test_diff as td  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rnd = random.Random(1)
    a = [f"    value_{i} = compute({i}, {rnd.random():.6f})" for i in range(n)]
    cases = {
        "every other line changed": [line if i % 2 == 0 else f"    other_{i} = 0" for i, line in enumerate(a)],
        "1% of lines changed": [f"    edited_{i} = 1" if rnd.random() < 0.01 else line for i, line in enumerate(a)],
    }
    for name, b in cases.items():
        t_py, theirs = best_of(lambda: list(difflib.unified_diff(a, b, "a/f", "b/f", lineterm="")), repeat=1)
        t_cpp, ours = best_of(lambda: td.unified_diff(a, b, "a/f", "b/f"), repeat=3)
        same = ours == "".join(line + "\n" for line in theirs)
        print(f"diff, {n} lines, {name}: difflib {t_py * 1000:.1f} ms, C++ {t_cpp * 1000:.1f} ms, "
              f"ratio {t_py / t_cpp:.1f}x, same text as difflib: {same}")


if __name__ == "__main__":
    main()
