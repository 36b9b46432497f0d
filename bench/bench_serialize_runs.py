"""`_serialize_runs` over 2,000 realistic run records against the Python work it cannot avoid: calling
`repr` on every non-text value that the run blocks render (payloads, scores, evaluator fields, component
traces, token counts). Prints both times and their ratio (lower is better; the aim is at most 2x)."""
import random

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import components as c  # noqa: E402

WORDS = ("refund order account billing invoice customer total amount tool call agent reply format "
         "missing expected observed shipping address retry policy cached client").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def make_run(rng, i):
    evaluators = []
    for j in range(rng.randint(2, 5)):
        evaluators.append({
            "evaluator_id": "eval_%d" % j,
            "score": rng.choice([0.0, 0.5, 1.0, 1, None]),
            "feedback": sentence(rng, rng.randint(5, 40)),
            "execution_error": None if rng.random() < 0.9 else {"message": sentence(rng, 8), "error_type": "Timeout"},
        })
    traces = {}
    for k in range(rng.randint(2, 8)):
        traces["component.%s_%d" % (rng.choice(WORDS), k)] = {
            "strategy": rng.choice(["llm", "tool", "cached"]),
            "invocations": [{"input": sentence(rng, 6), "output": sentence(rng, 10), "ms": rng.random()}
                            for _ in range(rng.randint(0, 3))],
            "diagnostics": [sentence(rng, 4)] * rng.randint(0, 2),
        }
    final = sentence(rng, rng.randint(10, 80)) if rng.random() < 0.8 else {"answer": sentence(rng, 20), "n": i}
    return {
        "tag": rng.choice(["billing", "shipping", "accounts"]),
        "score": rng.choice([0.0, 0.25, 0.5, 1.0]),
        "learning_environment_path": "envs/%s/case_%04d.yaml" % (rng.choice(WORDS), i),
        "environment": {"tags": ["billing", "refund"]},
        "run_result": {
            "simulation_input": {"value": {"messages": [{"role": "user", "content": sentence(rng, 30)}],
                                           "metadata": {"case": i, "seed": rng.randint(0, 10**6)}}},
            "final_agent_output": {"value": final},
            "failure": None if rng.random() < 0.9 else {"message": sentence(rng, 12), "error_type": "RuntimeError"},
            "evaluator_results": evaluators,
            "component_traces": traces,
            "token_usage": {"total_tokens": 1500 + i, "prompt_tokens": 1000 + i, "completion_tokens": 500},
            "llm_usage": [{}] * rng.randint(1, 6),
        },
    }


def rendered_values(runs):
    """Every value that the run blocks show in representation form (text is shown as it is)."""
    out = []
    for run in runs:
        rr = run["run_result"]
        out.append(run["score"])
        out.append(rr["simulation_input"]["value"])
        out.append(rr["final_agent_output"]["value"])
        for e in rr["evaluator_results"][:3]:
            out.append(e["score"])
        for trace in rr["component_traces"].values():
            out.append(trace["strategy"])
            out.append(trace["invocations"])
        tu = rr["token_usage"]
        out.extend([tu["total_tokens"], tu["prompt_tokens"], tu["completion_tokens"]])
    return [v for v in out if v is not None and not isinstance(v, str)]


def main():
    rng = random.Random(7)
    runs = [make_run(rng, i) for i in range(2000)]
    values = rendered_values(runs)

    def baseline():
        for v in values:
            repr(v)

    ours, _ = best_of(lambda: c._serialize_runs(runs), repeat=7)
    base, _ = best_of(baseline, repeat=7)
    print("_serialize_runs over %d runs: %.2f ms" % (len(runs), ours * 1e3))
    print("repr of the same %d values:  %.2f ms" % (len(values), base * 1e3))
    print("ratio: %.2fx" % (ours / base))


if __name__ == "__main__":
    main()
