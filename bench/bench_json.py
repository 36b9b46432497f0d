"""The C++ JSON writer against `json.dumps(value, indent=2, ensure_ascii=True)` on ~20 MB of run results.

Run: .venv/bin/python bench/bench_json.py
"""

import json
import random

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import _test_json as tj  # noqa: E402


def run_result(rnd, i):
    words = ["agent", "tool", "call", "résumé", "checkout", "order", "user", "→", "error", "retry"]

    def text(n):
        return " ".join(rnd.choice(words) for _ in range(n))

    return {
        "run_id": f"run-{i}",
        "score": rnd.random(),
        "simulation_input": {"value": {"messages": [{"role": "user", "content": text(40)} for _ in range(3)]}},
        "final_agent_output": {"value": text(120) + "\n" + text(60)},
        "evaluator_results": [
            {"evaluator_id": f"ev-{k}", "score": rnd.choice([0, 1, 0.5, None]), "feedback": text(50),
             "execution_error": None}
            for k in range(4)
        ],
        "component_traces": {
            f"comp.{k}": {"strategy": "mock", "invocations": [{"args": [k, text(8)], "latency_ms": rnd.random() * 100}
                                                              for _ in range(3)], "diagnostics": []}
            for k in range(6)
        },
        "token_usage": {"total_tokens": rnd.randrange(10**6), "prompt_tokens": rnd.randrange(10**6),
                        "completion_tokens": rnd.randrange(10**5)},
        "llm_usage": [{"model": "m", "tokens": rnd.randrange(5000), "ok": True} for _ in range(5)],
        "failure": None,
    }


def main():
    rnd = random.Random(1)
    runs = []
    size = 0
    while size < 20_000_000:
        chunk = [run_result(rnd, len(runs) + k) for k in range(200)]
        runs.extend(chunk)
        size += len(json.dumps(chunk, indent=2))
    ours_text = tj.dumps(runs)
    assert ours_text == json.dumps(runs, indent=2, ensure_ascii=True)
    t_py, _ = best_of(lambda: json.dumps(runs, indent=2, ensure_ascii=True))
    t_cpp, _ = best_of(lambda: tj.dumps(runs))
    print(f"json: {len(runs)} run results, {len(ours_text) / 1e6:.1f} MB")
    print(f"  json.dumps(indent=2): {t_py * 1000:8.1f} ms")
    print(f"  C++ writer:           {t_cpp * 1000:8.1f} ms")
    print(f"  ratio: {t_py / t_cpp:.1f}x")


if __name__ == "__main__":
    main()
