"""What every benchmark shares: the package on the path and the best-of-N timer."""
import os
import pathlib
import sys
import time

# The development build (src/) unless another package tree is named, as the tests do.
sys.path.insert(0, os.environ.get("KESMO_PKG_ROOT") or str(pathlib.Path(__file__).resolve().parents[1] / "src"))


def best_of(fn, repeat=3, loops=1):
    """Best wall time of `repeat` rounds of `loops` calls, and the last call's result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(loops):
            result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result
