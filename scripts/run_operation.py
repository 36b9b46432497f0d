"""Runs one optimizer operation the way a host does: validate the input record, await the operation on an
asyncio loop, print the output record as JSON.

    scripts/run.sh OPERATION INPUT_JSON      (INPUT_JSON may be "-" for standard input)

The agents reach the LLM service through the Agents SDK, configured by its usual environment variables
(OPENAI_API_KEY, and OPENAI_BASE_URL for another endpoint).
"""
import asyncio
import sys

from kesmo_agent_backend.optimizer import apis, schemas

INPUTS = {
    "explore": "ExploreInputSchema",
    "review_anchor": "ReviewAnchorInputSchema",
    "review_regression": "ReviewRegressionInputSchema",
    "compact_memory": "MemoryCompactionInputSchema",
    "report_optimization": "OptimizationReportInputSchema",
    "select_regression_environments": "RegressionTargetSelectionInputSchema",
}


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] not in INPUTS:
        print(f"usage: {argv[0]} {{{','.join(INPUTS)}}} INPUT_JSON", file=sys.stderr)
        return 2
    operation, source = argv[1], argv[2]
    text = sys.stdin.read() if source == "-" else open(source, encoding="utf-8").read()
    data = getattr(schemas, INPUTS[operation]).model_validate_json(text)
    result = asyncio.run(getattr(apis, operation)(data=data))
    print(result.model_dump_json(indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
